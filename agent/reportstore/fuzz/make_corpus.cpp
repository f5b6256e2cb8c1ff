// Writes the seeds of reportstore_reader_fuzz into a folder: a statistics file, one file with
// a malware and a network detection, and truncated and bit-flipped copies of them.
#include "report_objects.h"
#include "sample_records.h"
#include "serialization.h"

#include <fstream>
#include <string>

namespace {
void Save(const std::string& folder, const std::string& name, const std::string& bytes) {
    std::ofstream(folder + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string folder = argv[1];
    Serialization::BinaryFormatter formatter;
    std::string stats, detections;
    for (unsigned i = 0; i < 2; ++i) {
        VQ_REPORTRECORD_STATISTICS s = rstest::SampleStatistics(i);
        formatter.Serialize(stats, *RecordObjectFromFlat(s.header));
    }
    for (char k : {'m', 'n'}) {
        VQ_REPORTRECORD_DETECTION d = rstest::SampleDetection(k, 1);
        formatter.Serialize(detections, *RecordObjectFromFlat(d.header));
    }
    Save(folder, "statistics.rpt", stats);
    Save(folder, "detections.rpt", detections);
    Save(folder, "statistics-cut.rpt", stats.substr(0, stats.size() / 2 + 3));
    Save(folder, "detections-cut.rpt", detections.substr(0, 900));
    std::string flipped = stats;
    flipped[40] ^= 0x10; // inside the first key
    flipped[stats.size() / 2] ^= 0x80;
    Save(folder, "statistics-flipped.rpt", flipped);
    std::string longText = stats.substr(0, 4);
    longText[1] = 0x10; // a class-name length of 4097 and more
    Save(folder, "long-text.rpt", longText + std::string(8, 'A'));
    return 0;
}
