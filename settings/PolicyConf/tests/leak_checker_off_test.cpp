// The leak checker crashes at exit in the settings test programs on a loaded machine: the
// policy module loads and unloads its engine libraries, and the checker then walks a stale
// dynamic TLS entry of the main thread ("Tracer caught signal 11" after the test passed).
// Until that entry is accounted for, these programs run under ASan and UBSan without the leak
// check; every other test program keeps it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off() {
    return 1;
}
#endif
