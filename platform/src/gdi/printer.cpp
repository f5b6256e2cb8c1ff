// The PDF printer (see platform/win32/printer.h): a printer DC draws each page into a page
// bitmap of A4 at 600 dpi; EndPage hands the page to a Cairo PDF surface as an image at the
// page's size, EndDoc finishes the file beside its final name and renames it into place.
#include "gdidraw.h"
#include "gdiobj.h"
#include "kernel/paths.h"
#include "core/root.h"

#include "platform/win32.h"
#include "platform/win32/printer.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winlayer {

// Runs one print job at a time on a printer DC through StartDocA, StartPage, EndPage and EndDoc,
// with AbortDoc or the DC's deletion as early ways out. StartDocA hangs a PrintJob on the DC,
// StartPage puts a white bitmap into the DC's bitmap slot so that drawing lands on the page, and
// EndPage crops that bitmap and paints it into the PDF. The job holds the PDF surface and the
// temporary file, and its destructor disposes of whatever EndDoc has not let go of, so a throw on
// the way needs no clean-up code.
constexpr int kDpi = 600;
constexpr int kPageWidth = 4961;  // 210 mm
constexpr int kPageHeight = 7016; // 297 mm
constexpr double kPointsWide = 595.28, kPointsHigh = 841.89;

// The page bitmap belongs to the table of live objects and is not freed by the destructor, so
// close_page has to run before the last reference to a job goes.
struct PrintJob {
    std::string temp, final_path;
    cairo_surface_t* pdf = nullptr;
    GdiObject* page = nullptr;   // the page bitmap while a page is open
    std::vector<uint32_t> spare; // the last page's pixels, for the next page
    int pages = 0;
    bool failed = false;
    ~PrintJob() { // never finished: no file
        // A non-null pdf and a non-empty temp mean the job still has them to clean up. Code that
        // releases either one early must reset the member, as StartDocA and EndDoc do.
        if (pdf)
            cairo_surface_destroy(pdf);
        if (!temp.empty())
            unlink(temp.c_str());
    }
};

bool printer_device_caps(int index, int& value) {
    switch (index) {
    case TECHNOLOGY:
        value = DT_RASPRINTER;
        return true;
    case LOGPIXELSX:
    case LOGPIXELSY:
        value = kDpi;
        return true;
    // The printable width and height equal the physical ones, so the page has no unprintable
    // margin.
    case HORZRES:
    case PHYSICALWIDTH:
        value = kPageWidth;
        return true;
    case VERTRES:
    case PHYSICALHEIGHT:
        value = kPageHeight;
        return true;
    case HORZSIZE:
        value = 210;
        return true;
    case VERTSIZE:
        value = 297;
        return true;
    default:
        return false; // as any DC of the layer
    }
}

namespace {

// Shared by the whole process, so with the process id it keeps the temporary names of several jobs
// apart.
std::atomic<int> g_job_number{0};

// A document name as a file name: letters, digits, blanks and -_.() kept, the rest '_'.
std::string file_stem(const char* name) {
    std::string out;
    // The limit counts bytes, and each byte of a multi-byte character turns into its own '_'.
    for (const char* p = name ? name : ""; *p && out.size() < 100; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                          (c >= 'a' && c <= 'z') || c == ' ' || c == '-' || c == '_' || c == '.' ||
                          c == '(' || c == ')';
        out += keep ? static_cast<char>(c) : '_';
    }
    // Blanks and dots go from both ends, so no name comes out hidden or as "..". For example "a/b:
    // c." becomes "a_b_ c", while ".." and a null name end up as "Document".
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    size_t lead = 0;
    while (lead < out.size() && (out[lead] == '.' || out[lead] == ' '))
        ++lead;
    out.erase(0, lead);
    return out.empty() ? std::string("Document") : out;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
    return lstat(path.c_str(), &st) == 0;
}

// Where the document goes: the output path asked for, else a free name in printer/.
bool output_path(const DOCINFOA* info, std::string& out) {
    // A path asked for is used as it is, without the search for a free name, and the rename in
    // EndDoc replaces a file already there.
    if (info->lpszOutput && *info->lpszOutput)
        return host_path_a(info->lpszOutput, out);
    const std::string dir = machine_root() + "/printer";
    if (!make_dirs(dir))
        return false;
    const std::string stem = file_stem(info->lpszDocName);
    out = dir + "/" + stem + ".pdf";
    // Tries "Report.pdf", then "Report (2).pdf" and so on up to 9999. The last line tells a free
    // name from a search that ran out.
    for (int n = 2; exists(out) && n < 10000; ++n)
        out = dir + "/" + stem + " (" + std::to_string(n) + ").pdf";
    return !exists(out);
}

// Throws for a DC that is no printer but returns null for a printer without a document, which the
// callers must check.
PrintJob* job_of(GdiObject& d) {
    if (!d.printer)
        throw GdiFail{ERROR_INVALID_HANDLE};
    return d.job.get();
}

void close_page(GdiObject& d, PrintJob& job) {
    if (!job.page)
        return;
    // Drawing code may have selected another bitmap in the meantime, so the stock bitmap goes back
    // only if the page is still in the slot.
    if (d.bitmap == job.page)
        d.bitmap = gdi_objects().stock_bitmap;
    // The pixels have to be moved out first, because erasing the table entry destroys the page
    // object.
    job.spare = std::move(job.page->pixels.argb);
    gdi_objects().live.erase(job.page);
    job.page = nullptr;
}

// The smallest box holding every pixel that is not white (empty for a blank page).
RECT inked_box(const Pixels& p) {
    // Starts inside out, so the first inked pixel sets every edge and a page without ink is
    // recognised by right not exceeding left. Ink at (10,5) and (20,8) gives {10, 5, 21, 9}, with
    // right and bottom excluded.
    RECT box{p.width, p.height, 0, 0};
    for (int y = 0; y < p.height; ++y) {
        const uint32_t* row = p.argb.data() + size_t(y) * p.width;
        int x = 0;
        // The mask leaves out the alpha byte, so white counts as blank whatever its alpha.
        while (x < p.width && (row[x] & 0xFFFFFF) == 0xFFFFFF)
            ++x;
        if (x == p.width)
            continue;
        int last = p.width - 1;
        // Needs no lower bound, since the scan from the left has already found a pixel in this row
        // that stops it.
        while ((row[last] & 0xFFFFFF) == 0xFFFFFF)
            --last;
        box.left = std::min<LONG>(box.left, x);
        box.right = std::max<LONG>(box.right, last + 1);
        box.top = std::min<LONG>(box.top, y);
        box.bottom = y + 1;
    }
    return box.right > box.left ? box : RECT{0, 0, 0, 0};
}

// Forces the data to disk before the rename, so that a crash does not leave the final name on a
// half-written file.
void sync_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

void printer_dc_deleted(GdiObject& dc) {
    // The page sits in the table of live objects, which dropping the job would not clear.
    if (dc.job)
        close_page(dc, *dc.job);
    dc.job.reset(); // a document never ended leaves no file
}

} // namespace winlayer

using namespace winlayer;

WL_API HDC WINAPI CreateDCA(LPCSTR, LPCSTR device, LPCSTR, const void*) {
    return gdi_run<HDC>(nullptr, [&]() -> HDC {
        // A null or empty device name means the printer, as does its own name. Case does not
        // matter.
        if (device && *device && _stricmp(device, PRINTER_NAME_DEFAULT) != 0 &&
            _stricmp(device, "DISPLAY") != 0)
            throw GdiFail{ERROR_INVALID_PRINTER_NAME};
        std::lock_guard<std::recursive_mutex> lock(gdi_objects().mu);
        auto dc = std::make_unique<GdiObject>();
        dc->bitmap = gdi_objects().stock_bitmap;
        const bool display = device && _stricmp(device, "DISPLAY") == 0;
        dc->printer = !display;
        dc->screen = display;
        return reinterpret_cast<HDC>(make_dc_locked(std::move(dc)));
    });
}

WL_API int WINAPI StartDocA(HDC dc, const DOCINFOA* info) {
    return with_dc<int>(dc, SP_ERROR, [&](GdiObject& d) -> int {
        if (!d.printer)
            throw GdiFail{ERROR_INVALID_HANDLE};
        if (!info || info->cbSize < static_cast<int>(sizeof(int) + sizeof(LPCSTR)))
            throw GdiFail{ERROR_INVALID_PARAMETER};
        if (d.job)
            throw GdiFail{ERROR_INVALID_PARAMETER}; // one document at a time
        auto job = std::make_shared<PrintJob>();
        if (!output_path(info, job->final_path))
            throw GdiFail{ERROR_PATH_NOT_FOUND};
        // The temporary file shares the final file's directory, so the rename stays within one
        // file system. Without a slash, npos + 1 wraps to 0 and the prefix is empty.
        const size_t slash = job->final_path.rfind('/');
        job->temp = job->final_path.substr(0, slash + 1) + ".print-" + std::to_string(getpid()) +
                    "-" + std::to_string(++g_job_number) + ".tmp";
        job->pdf = cairo_pdf_surface_create(job->temp.c_str(), kPointsWide, kPointsHigh);
        // Cairo reports failure through the status of the returned surface, not through a null
        // pointer.
        if (cairo_surface_status(job->pdf) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(job->pdf);
            // Both are reset so that the destructor does not destroy the surface again or unlink a
            // file.
            job->pdf = nullptr;
            job->temp.clear();
            throw GdiFail{ERROR_ACCESS_DENIED};
        }
        // Attached last, so a failure above leaves the DC free for another StartDocA.
        d.job = job;
        return g_job_number.load();
    });
}

WL_API int WINAPI StartPage(HDC dc) {
    return with_dc<int>(dc, SP_ERROR, [&](GdiObject& d) -> int {
        PrintJob* job = job_of(d);
        if (!job || job->page)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        auto page = std::make_unique<GdiObject>();
        page->kind = GdiKind::Bitmap;
        page->pixels.width = kPageWidth;
        page->pixels.height = kPageHeight;
        // Reuses the buffer close_page saved from the previous page. At 34,806,376 pixels of 4
        // bytes that spares an allocation of about 139 MB a page; assign then overwrites the old
        // content.
        page->pixels.argb = std::move(job->spare);
        page->pixels.argb.assign(size_t(kPageWidth) * kPageHeight, 0xFFFFFFFFu); // white paper
        // Counted as selected, since the DC takes it a few lines down without going through
        // SelectObject.
        page->selections = 1;
        GdiObject* raw = page.get();
        gdi_objects().live.emplace(raw, std::move(page));
        job->page = raw;
        d.bitmap = raw;
        return 1;
    });
}

WL_API int WINAPI EndPage(HDC dc) {
    return with_dc<int>(dc, SP_ERROR, [&](GdiObject& d) -> int {
        PrintJob* job = job_of(d);
        if (!job || !job->page)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        // Only the part drawn on goes into the PDF, at its place on the white page.
        const Pixels& p = job->page->pixels;
        const RECT ink = inked_box(p);
        bool ok = true;
        cairo_t* cr = cairo_create(job->pdf);
        if (ink.right > ink.left) {
            const int w = ink.right - ink.left, h = ink.bottom - ink.top;
            // Points at the box's top left pixel inside the page. With the full page's stride the
            // image is a window onto the buffer and no pixels are copied for the crop.
            uint32_t* first =
                const_cast<uint32_t*>(p.argb.data()) + size_t(ink.top) * p.width + ink.left;
            cairo_surface_t* image = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(first), CAIRO_FORMAT_RGB24, w, h, p.width * 4);
            // Scaling comes before setting the source, so the offset is given in page pixels. One
            // pixel is about 0.12 points: ink starting at pixel 600 lands about 72 points, one
            // inch, from the edge.
            cairo_scale(cr, kPointsWide / p.width, kPointsHigh / p.height);
            cairo_set_source_surface(cr, image, ink.left, ink.top);
            cairo_paint(cr);
            cairo_surface_flush(job->pdf); // the PDF takes its own copy of the pixels now
            // The image only borrows the page's buffer, so it is finished before close_page moves
            // that buffer away.
            cairo_surface_finish(image);
            cairo_surface_destroy(image);
        }
        cairo_show_page(cr);
        ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(cr);
        // Closed before the status is acted on, so the DC gets its stock bitmap back on failure
        // too.
        close_page(d, *job);
        if (!ok) {
            // Lets EndDoc refuse the whole document even if later pages succeed.
            job->failed = true;
            throw GdiFail{ERROR_WRITE_FAULT};
        }
        ++job->pages;
        return 1;
    });
}

WL_API int WINAPI EndDoc(HDC dc) {
    return with_dc<int>(dc, SP_ERROR, [&](GdiObject& d) -> int {
        // This local reference keeps the job alive once the DC lets go of it. The DC can start a
        // new document whatever happens below, and a throw destroys the job with its temporary
        // file.
        std::shared_ptr<PrintJob> job = d.job;
        if (!d.printer || !job)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        d.job.reset();
        if (job->page) // a page still open ends with the document
            close_page(d, *job);
        if (job->pages == 0) { // a PDF needs a page: an empty one
            cairo_t* cr = cairo_create(job->pdf);
            cairo_show_page(cr);
            cairo_destroy(cr);
        }
        cairo_surface_finish(job->pdf);
        // Checked after finishing, because finishing writes the rest of the file and can itself
        // fail.
        const bool ok = !job->failed && cairo_surface_status(job->pdf) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(job->pdf);
        job->pdf = nullptr;
        if (!ok)
            throw GdiFail{ERROR_WRITE_FAULT}; // the job's end removes the part written
        sync_file(job->temp);
        if (rename(job->temp.c_str(), job->final_path.c_str()) != 0)
            throw GdiFail{ERROR_ACCESS_DENIED};
        // The file now has its final name; an empty temp keeps the destructor from unlinking.
        job->temp.clear();
        return 1;
    });
}

WL_API int WINAPI AbortDoc(HDC dc) {
    return with_dc<int>(dc, SP_ERROR, [&](GdiObject& d) -> int {
        if (!d.printer || !d.job)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        close_page(d, *d.job);
        d.job.reset(); // its end removes the part written
        return 1;
    });
}

// The size counts the terminating zero and goes both ways. A null buffer or too small a size fails
// but stores the size needed, so a caller can ask first and allocate then.
WL_API BOOL WINAPI GetDefaultPrinterA(LPSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD need = static_cast<DWORD>(std::strlen(PRINTER_NAME_DEFAULT) + 1);
    if (!buffer || *size < need) {
        *size = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, PRINTER_NAME_DEFAULT, need);
    *size = need;
    return TRUE;
}
