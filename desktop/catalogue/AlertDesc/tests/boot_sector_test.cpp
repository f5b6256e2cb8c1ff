// Boot-sector detections: the advice follows the drive type of the location's drive.
#include "catalogue_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace alertdesc_test;

TEST(AlertDescBootSector, AdviceByDriveType) {
    Catalogue cat;
    namespace fs = std::filesystem;
    // Only d gets a type file. The a and e folders have none, and the rows expect floppy advice
    // for a: and fixed-disk advice for E:.
    for (const char* d : {"a", "d", "e"})
        fs::create_directories(cat.root.path() + "/drives/" + d);
    std::ofstream(cat.root.path() + "/drives/d.drive") << "type=cdrom\n";
    struct Row {
        const char* location;
        const char* advice;
    } rows[] = {
        {"a:", "Por favor, comprueba que el disquete no esté protegido contra escritura e intenta "
               "desinfectarlo de nuevo."},
        {"D:\\", "Se trata de una unidad de CDROM. No se puede neutralizar el virus por estar "
                 "contenido en una unidad de sólo lectura."},
        {"E:", "Por favor, comprueba que la unidad de disco no esté protegida contra escritura e "
               "intenta desinfectarla de nuevo."},
    };
    for (const Row& r : rows) {
        // Object 1 at offset 972 marks a boot sector. Kind, action and result stay zero from the
        // zero-filled packet; the same packet with object 0 shows nothing.
        Packet p(7819, 1);
        p.text(116, "Boot.A").u32(972, 1).text(1232, r.location);
        cat.Launch(p);
        std::string drive = std::string(1, char(toupper(r.location[0]))) + ":";
        EXPECT_EQ(One(cat.Last(), "body"),
                  A("Se ha detectado un <HINT Text=\"Nombre de virus:\rBoot.A\">virus</HINT> en el "
                    "sector de arranque de la unidad ") +
                      drive + ". " + A(r.advice))
            << r.location;
    }
    // Languages that name the drive first swap the two values.
    cat.SetLanguage(8);
    Packet p(7819, 1);
    p.text(116, "Boot.A").u32(972, 1).text(1232, "E:");
    cat.Launch(p);
    // rfind with position 0 can match at the start only, so this is a prefix test: the hint now
    // holds E: where the rows above had the virus name.
    EXPECT_EQ(
        One(cat.Last(), "body").rfind(A("Se ha detectado un <HINT Text=\"E:\">virus</HINT>"), 0),
        0u);
}
