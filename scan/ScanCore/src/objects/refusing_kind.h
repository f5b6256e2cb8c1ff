// The base of the kinds whose thing cannot be renamed, moved, copied or kept a copy of (a
// quarantine element's file, a system trace): those actions refuse.
#pragma once

#include "objects/analizable.h"

namespace scancore {

class NoCopiesAnalizable : public Analizable {
public:
    using Analizable::Analizable;

    bool Rename(MalwarePtr&, bool) override { return false; }
    bool Move(MalwarePtr&, bool) override { return false; }
    bool MoveToQuarantine(MalwarePtr&) override { return false; }
    bool CopyToQuarantine(MalwarePtr&) override { return false; }
    bool Copy(MalwarePtr&, bool) override { return false; }
    bool Backup(MalwarePtr&) override { return false; }
    bool QuarantineToFile(MalwarePtr&) override { return false; }
};

} // namespace scancore
