// kltsnmp.dll: the SNMP library under the names the alert library binds, forwarding to
// net-snmp. The socket start and stop of the original do nothing here; init_snmp runs once per
// process and reads no configuration or MIB file of the host.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

namespace {

// net-snmp's own definition of a name this library also defines.
template <class F> F* real(const char* name) {
    static_assert(sizeof(F*) == sizeof(void*));
    return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) char* winsock_startup(void) {
    return nullptr;
}
__attribute__((visibility("default"))) void winsock_cleanup(void) {}

void init_snmp(const char* type) {
    static std::once_flag once;
    std::call_once(once, [type] {
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        // Traps carry numeric identifiers only: no MIB module is loaded (an empty MIBS list;
        // a list the process set itself is kept).
        setenv("MIBS", "", 0);
        real<void(const char*)>("init_snmp")(type);
    });
}

void snmp_sess_init(netsnmp_session* s) {
    real<void(netsnmp_session*)>("snmp_sess_init")(s);
}

netsnmp_session* snmp_open(netsnmp_session* s) {
    return real<netsnmp_session*(netsnmp_session*)>("snmp_open")(s);
}

int snmp_close(netsnmp_session* s) {
    return real<int(netsnmp_session*)>("snmp_close")(s);
}

int snmp_send(netsnmp_session* s, netsnmp_pdu* pdu) {
    return real<int(netsnmp_session*, netsnmp_pdu*)>("snmp_send")(s, pdu);
}

netsnmp_pdu* snmp_pdu_create(int command) {
    return real<netsnmp_pdu*(int)>("snmp_pdu_create")(command);
}

void snmp_free_pdu(netsnmp_pdu* pdu) {
    real<void(netsnmp_pdu*)>("snmp_free_pdu")(pdu);
}

netsnmp_pdu* snmp_clone_pdu(netsnmp_pdu* pdu) {
    return real<netsnmp_pdu*(netsnmp_pdu*)>("snmp_clone_pdu")(pdu);
}

netsnmp_variable_list* snmp_pdu_add_variable(netsnmp_pdu* pdu, const oid* name, size_t length,
                                             u_char type, const void* value, size_t size) {
    return real<netsnmp_variable_list*(netsnmp_pdu*, const oid*, size_t, u_char, const void*,
                                       size_t)>("snmp_pdu_add_variable")(pdu, name, length, type,
                                                                         value, size);
}

int snmp_set_var_objid(netsnmp_variable_list* v, const oid* name, size_t length) {
    return real<int(netsnmp_variable_list*, const oid*, size_t)>("snmp_set_var_objid")(v, name,
                                                                                       length);
}

int snmp_set_var_value(netsnmp_variable_list* v, const void* value, size_t size) {
    return real<int(netsnmp_variable_list*, const void*, size_t)>("snmp_set_var_value")(v, value,
                                                                                        size);
}

int snmp_oid_compare(const oid* a, size_t alen, const oid* b, size_t blen) {
    return real<int(const oid*, size_t, const oid*, size_t)>("snmp_oid_compare")(a, alen, b, blen);
}

void snmp_sess_perror(const char* prog, netsnmp_session* s) {
    real<void(const char*, netsnmp_session*)>("snmp_sess_perror")(prog, s);
}

} // extern "C"
