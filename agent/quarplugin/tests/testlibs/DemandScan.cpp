// A DemandScan.dll for the quarantine plug-in's tests: it records each request's fields and
// items in memory (DemandScanTest_Log) and answers the launch with DemandScanTest_Answer.
#include "common/demandscan_api.h"

#include <mutex>
#include <string>

namespace {
std::mutex g_mu;
// Grows by one newline-ended line per logged call and is not cleared here. A test that wants only
// the new requests remembers the text so far and takes what follows it.
std::string g_log;
bool g_answer = true;
void Log(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_mu);
    g_log += line + "\n";
}
} // namespace

extern "C" {
void DemandScan_Initialize() {
    Log("Initialize");
}
bool DemandScan_Finalize() {
    Log("Finalize");
    return true;
}
bool DemandScan_AnadirConfiguracionProceso(DEMANDSCAN_DATOS_ANALISIS* d) {
    Log("Config hidden=" + std::to_string(d->hidden) + " agent=" + std::to_string(d->agentTask) +
        " origin=" + std::to_string(d->origin) + " window=" + std::to_string(d->windowOption) +
        " type=" + std::to_string(d->scanType) + " config=" + d->configFile + " id=" + d->scanId);
    return true;
}
bool DemandScan_AnadirItem(DEMANDSCAN_ITEM* item) {
    // A null path is written as "(none)", since a std::string cannot be built from a null pointer.
    // A rescan request without a path reads "Item type=8 path=(none)".
    Log("Item type=" + std::to_string(item->type) +
        " path=" + (item->path ? item->path : "(none)"));
    return true;
}
bool DemandScan_ProcesarAnalisis() {
    Log("Process");
    return g_answer;
}
void DemandScanTest_Answer(bool answer) {
    // Changes only what DemandScan_ProcesarAnalisis returns; the launch is logged either way.
    g_answer = answer;
}
const char* DemandScanTest_Log() {
    // Points into g_log, so callers copy the text before the next logged call can move it.
    return g_log.c_str();
}
}
