// Firewall rule parser stand-in. Real are the root's network adapters and the operating mode:
// the adapters are a list of 904-byte records in the binary value "Adapters" of
// HKLM\SOFTWARE\Qimra Software\FwRuleParser (tests write it), the mode in its DWORD values
// "Mode" and "ModeValue". ModificarDatosRecomendados marks an adapter's recommended data (byte
// 524). The IDS ticket is a signature file of ours ("FWTicket.Sig": header, part table, SHA-256
// of the content) holding the part kFwTicketPart; applying one stores its number in the DWORD
// value "TicketNumber" of the same key. Rule, Wi-Fi and process functions answer their failure
// values until the firewall subsystem exists.
#include "file_bytes.h"
#include "sigfile.h"
#include "standin_control.h"

#include "platform/win32.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Keeps the adapters, the operating mode and the ticket number in the registry and hands out
// parsers and tickets as opaque heap objects. A caller first gets a handle from IniciarDLL; most
// working calls check its magic number and return -1 when it does not match. Adapter lists and
// tickets go to the caller, who gives them back through the matching Liberar function. A ticket is
// read from its file in one call and applied in another, which stores only its number. Each export
// reports to the shared test controls, through which many calls can be made to fail.
standin::Controls g_controls;

constexpr char kKey[] = "SOFTWARE\\Qimra Software\\FwRuleParser";
constexpr size_t kAdapterSize = 904;
constexpr size_t kRecommendedOffset = 524;
constexpr size_t kMaxAdapters = 256;
constexpr uint32_t kFwTicketPart = 0xF17C0001;
constexpr DWORD kMaxTicketFile = 16u << 20;

// The magic differs from the parser's, so a parser handle passed as a ticket is refused.
struct Ticket {
    unsigned magic = 0x5449434B;
    uint32_t number = 0;
    std::string rules;
};

struct Parser {
    unsigned magic = 0x46575250;
};

// Parser{}.magic takes the expected number from the member's initialiser, so it is written in one
// place.
bool Valid(void* handle) {
    return handle && static_cast<Parser*>(handle)->magic == Parser{}.magic;
}

// A missing key or value counts as an empty list and succeeds; false means stored data that cannot
// be used. 1808 bytes are two records, while 1000 bytes are refused as no multiple of 904.
bool ReadAdapters(std::vector<unsigned char>& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        out.clear();
        return true; // no adapters recorded
    }
    DWORD size = 0;
    // With a null data pointer this query returns only the size, which is checked before memory is
    // taken.
    LONG rc = RegQueryValueExA(key, "Adapters", nullptr, nullptr, nullptr, &size);
    bool ok = true;
    out.clear();
    if (rc == ERROR_SUCCESS && size) {
        ok = size % kAdapterSize == 0 && size / kAdapterSize <= kMaxAdapters;
        if (ok) {
            out.resize(size);
            ok = RegQueryValueExA(key, "Adapters", nullptr, nullptr, out.data(), &size) ==
                 ERROR_SUCCESS;
        }
    }
    RegCloseKey(key);
    return ok;
}

// Creates the key when it is absent, so the first write works in an empty registry.
bool WriteValue(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok =
        RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

} // namespace

// The result of enter is ignored, so a forced answer does not change the -1.
#define FAILING_EXPORT(name)                                                                       \
    extern "C" int name() {                                                                        \
        g_controls.enter(#name);                                                                   \
        return -1;                                                                                 \
    }

extern "C" {

void* IniciarDLL(int, int* error) {
    standin::Decision d = g_controls.enter("IniciarDLL");
    if (error)
        *error = d.fail ? 1 : 0;
    return d.fail ? nullptr : new (std::nothrow) Parser;
}

void FinalizarDLL(void** handle) {
    g_controls.enter("FinalizarDLL");
    // The handle is set to null after the delete, so a second call with the same variable does
    // nothing.
    if (handle && Valid(*handle)) {
        delete static_cast<Parser*>(*handle);
        *handle = nullptr;
    }
}

int EstablecerModoFuncionamiento(void* handle, int mode, int value) {
    standin::Decision d = g_controls.enter("EstablecerModoFuncionamiento");
    if (d.fail || !Valid(handle))
        return -1;
    // The casts keep the bit pattern: -1 is stored as 0xFFFFFFFF and comes back as -1 when read.
    const DWORD m = DWORD(mode), v = DWORD(value);
    if (!WriteValue("Mode", REG_DWORD, &m, sizeof m) ||
        !WriteValue("ModeValue", REG_DWORD, &v, sizeof v))
        return -1;
    return 0;
}

int ObtenerModoFuncionamiento(void* handle, int* mode, int* value) {
    g_controls.enter("ObtenerModoFuncionamiento");
    if (!Valid(handle))
        return -1;
    // Both start at 0, which is the answer when the key or a value does not exist.
    DWORD m = 0, v = 0, size = sizeof m;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryValueExA(key, "Mode", nullptr, nullptr, reinterpret_cast<BYTE*>(&m), &size);
        // The first query overwrote size with the length it found, so it is set again for the
        // second.
        size = sizeof v;
        RegQueryValueExA(key, "ModeValue", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(key);
    }
    if (mode)
        *mode = int(m);
    if (value)
        *value = int(v);
    return 0;
}

int ObtenerAdaptadores(void* handle, void** adapters, int* count, int) {
    standin::Decision d = g_controls.enter("ObtenerAdaptadores");
    if (d.fail || !Valid(handle) || !adapters || !count)
        return -1;
    std::vector<unsigned char> bytes;
    if (!ReadAdapters(bytes))
        return -1;
    *count = int(bytes.size() / kAdapterSize);
    *adapters = nullptr;
    // An empty list succeeds with a null pointer and a count of 0. Otherwise the records are
    // copied to malloc memory, because LiberarAdaptadores releases them with free.
    if (!bytes.empty()) {
        *adapters = std::malloc(bytes.size());
        if (!*adapters)
            return -1;
        std::memcpy(*adapters, bytes.data(), bytes.size());
    }
    return 0;
}

int ObtenerAdaptador(void*, int, void*) {
    g_controls.enter("ObtenerAdaptador");
    return -1;
}

void LiberarAdaptadores(void*, void** adapters, int) {
    g_controls.enter("LiberarAdaptadores");
    if (adapters) {
        std::free(*adapters);
        *adapters = nullptr;
    }
}

int EstablecerAdaptadores(void* handle, void* adapters, int count, int) {
    standin::Decision d = g_controls.enter("EstablecerAdaptadores");
    // The count is limited before it is multiplied: 256 records are 231424 bytes, well inside a
    // DWORD. A count of 0 may come with a null pointer and stores an empty value, which reads back
    // as no adapters.
    if (d.fail || !Valid(handle) || count < 0 || size_t(count) > kMaxAdapters ||
        (count && !adapters))
        return -1;
    return WriteValue("Adapters", REG_BINARY, adapters, DWORD(size_t(count) * kAdapterSize)) ? 0
                                                                                             : -1;
}

int ModificarDatosRecomendados(void* handle, void* adapter) {
    standin::Decision d = g_controls.enter("ModificarDatosRecomendados");
    if (d.fail || !Valid(handle) || !adapter)
        return -1;
    // Changes only the caller's record in memory; the registry keeps the old one until the list is
    // passed to EstablecerAdaptadores.
    static_cast<unsigned char*>(adapter)[kRecommendedOffset] = 1;
    return 0;
}

int ObtenerInformacionTicketIDS(void* handle, const char* path, int productKind, unsigned version,
                                SYSTEMTIME* date, void** ticket) {
    // Strings and vectors can throw, and an exception must not leave through the C interface, so
    // it becomes -1.
    try {
        standin::Decision d = g_controls.enter("ObtenerInformacionTicketIDS");
        if (d.fail || !Valid(handle) || !path || !date || !ticket)
            return -1;
        // The product kind and version are only recorded for the tests; they are not compared with
        // the file.
        g_controls.record("ObtenerInformacionTicketIDS", std::string(path) + " " +
                                                             std::to_string(productKind) + " " +
                                                             std::to_string(version));
        std::string bytes;
        // The code tells the caller what went wrong: -2 for a file that cannot be read, -3 for one
        // whose content, ticket part or date is not valid.
        if (!standin::read_file_bytes(path, bytes, kMaxTicketFile))
            return -2;
        vrx::SigFile file;
        if (vrx::parse_sigfile(bytes.data(), bytes.size(), file) != vrx::SigStatus::ok)
            return -3;
        const vrx::SigPart* part = file.part(kFwTicketPart);
        if (!part)
            return -3;
        SYSTEMTIME st{};
        // The date is a decimal number: the last two digits are the day, the two before them the
        // month, the rest the year.
        st.wYear = WORD(file.date / 10000);
        st.wMonth = WORD(file.date / 100 % 100);
        st.wDay = WORD(file.date % 100);
        FILETIME ft{};
        // The conversion serves as a check of the date, since it fails for a month of 13, for
        // example; the resulting file time is not used.
        if (!SystemTimeToFileTime(&st, &ft))
            return -3;
        // Allocated after the file checks, so a refused file leaves the caller's date and ticket
        // untouched.
        auto* t = new (std::nothrow) Ticket;
        if (!t)
            return -1;
        t->number = file.number;
        t->rules = part->data;
        *date = st;
        *ticket = t;
        return 0;
    } catch (...) {
        return -1;
    }
}

int EstablecerTicketIDS(void* handle, void* ticket) {
    standin::Decision d = g_controls.enter("EstablecerTicketIDS");
    auto* t = static_cast<Ticket*>(ticket);
    // The null test comes before the magic is read through the pointer.
    if (d.fail || !Valid(handle) || !t || t->magic != Ticket{}.magic)
        return -1;
    // A forced answer returns before the registry write, so the stored number stays as it was and
    // no number is recorded.
    if (d.answer)
        return int(*d.answer);
    const DWORD number = t->number;
    if (!WriteValue("TicketNumber", REG_DWORD, &number, sizeof number))
        return -1;
    // Recorded only after the write succeeded, so an entry with a number means that it was stored.
    g_controls.record("EstablecerTicketIDS", std::to_string(number));
    return 0;
}

void LiberarTicketIDS(void*, void** ticket) {
    g_controls.enter("LiberarTicketIDS");
    // Anything without the ticket's magic is left alone; a released ticket's pointer becomes null,
    // so releasing it again does nothing.
    if (ticket && *ticket && static_cast<Ticket*>(*ticket)->magic == Ticket{}.magic) {
        delete static_cast<Ticket*>(*ticket);
        *ticket = nullptr;
    }
}

int FwRuleParser_TestControl(int command, const char* name, long long value, char* buffer,
                             unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"

// Each line defines one export that notes the call under its own name and returns -1, so a test
// can see that it was called.
FAILING_EXPORT(EstablecerFiltros)
FAILING_EXPORT(CargarXMLEnFirewall)
FAILING_EXPORT(EstablecerReportCallBack)
FAILING_EXPORT(FinalizarReportCallBack)
FAILING_EXPORT(EstablecerQueryCallBack)
FAILING_EXPORT(FinalizarQueryCallBack)
FAILING_EXPORT(CortarComunicaciones)
FAILING_EXPORT(BuscarReglaAplicacion)
FAILING_EXPORT(CogerIDVirus)
FAILING_EXPORT(ResolucionDeIP)
FAILING_EXPORT(ResolucionDeNombre)
FAILING_EXPORT(ResolucionDeMACPorNombre)
FAILING_EXPORT(ResolucionDeMACPorIP)
FAILING_EXPORT(ExisteUbicacionEnAdaptadoresGuardados)
FAILING_EXPORT(HayUbicacionesEnAdaptadoresGuardados)
FAILING_EXPORT(ObtenerProcesosRed)
FAILING_EXPORT(LiberarProcesosRed)
FAILING_EXPORT(ObtenerAdaptadoresWiFi)
FAILING_EXPORT(LiberarAdaptadoresWiFi)
FAILING_EXPORT(ObtenerEquiposWiFi)
FAILING_EXPORT(EstablecerEquiposWiFi)
FAILING_EXPORT(BorrarEquiposWiFi)
FAILING_EXPORT(LiberarEquiposWiFi)
FAILING_EXPORT(ObtenerReglasAplicacion)
FAILING_EXPORT(LiberarReglasAplicacion)
FAILING_EXPORT(AgnadirReglasAplicacion)
FAILING_EXPORT(ModificarReglasAplicacion)
FAILING_EXPORT(BorrarReglasAplicacion)
FAILING_EXPORT(EstablecerReglaAplicacion)
FAILING_EXPORT(RestaurarReglasAplicacion)
FAILING_EXPORT(RecalcularCRC)
FAILING_EXPORT(ObtenerReglasSistema)
FAILING_EXPORT(LiberarReglasSistema)
FAILING_EXPORT(AgnadirReglasSistema)
FAILING_EXPORT(ModificarReglasSistema)
FAILING_EXPORT(BorrarReglasSistema)
FAILING_EXPORT(RestaurarReglasSistema)
