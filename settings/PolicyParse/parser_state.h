// The process-wide parsed object of the data-file parser: its document, its kind, its record
// and the generation that its handle carries.
#pragma once

#include "data_file.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

namespace policyparse {

struct ParsedObject {
    int kind = -1;
    uintptr_t generation = 0;
    std::variant<std::monostate, Events, ProductsConfig, Exclusions> record;
};

struct ParserState {
    std::mutex lock;
    std::unique_ptr<policyxml::XmlDocument> document;
    ParsedObject current;
    uintptr_t lastGeneration = 0;
};

// The one parser state of the process.
ParserState& State();

// Parses the loaded document of the state as a kind; true when a record was built (the state
// then holds it under a new generation). saveTo: for kind 0 the file to empty afterwards.
bool ParseLoaded(ParserState& s, int kind, const char* saveTo);
// The record of a handle when it is the current parsed object.
const ParsedObject* Current(ParserState& s, const void* handle);

} // namespace policyparse
