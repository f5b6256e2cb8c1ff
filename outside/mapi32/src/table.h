// A table of rows the stand-in computed when it was opened (profiles, stores, folder contents,
// subfolders, attachments): columns, restriction, position, FindRow and QueryRows as the
// messaging interface defines them. Rows go out in buffers FreeProws releases.
#pragma once

#include "mapi32.h"
#include "ref_counted.h"
#include "values.h"

#include <atomic>
#include <functional>
#include <vector>

namespace mapi32 {

using Row = std::vector<Prop>;

// True when `row` satisfies `restriction` (and, or, not, property, content, bit mask,
// existence; other kinds never match).
bool Matches(const Row& row, const SRestriction* restriction);

// Makes the whole row `index` of a table whose rows were given in part.
using RowMaker = std::function<Row(size_t index)>;

class Table final : public RefCounted<IMAPITable> {
public:
    // With `complete`, the rows given hold only the columns that cost nothing to know; a row is
    // made whole the first time a column it lacks, or a restriction, is applied to it.
    Table(std::vector<Row> rows, std::vector<ULONG> columns, bool unicode, RowMaker complete = {});

    MAPI32_NO_LAST_ERROR
    STDMETHOD(Advise)(ULONG, IMAPIAdviseSink*, ULONG*) override;
    STDMETHOD(Unadvise)(ULONG) override;
    STDMETHOD(GetStatus)(ULONG* status, ULONG* type) override;
    STDMETHOD(SetColumns)(LPSPropTagArray columns, ULONG flags) override;
    STDMETHOD(QueryColumns)(ULONG flags, LPSPropTagArray* columns) override;
    STDMETHOD(GetRowCount)(ULONG flags, ULONG* count) override;
    STDMETHOD(SeekRow)(ULONG bookmark, LONG rows, LONG* sought) override;
    STDMETHOD(SeekRowApprox)(ULONG numerator, ULONG denominator) override;
    STDMETHOD(QueryPosition)(ULONG* row, ULONG* numerator, ULONG* denominator) override;
    STDMETHOD(FindRow)(SRestriction* restriction, ULONG origin, ULONG flags) override;
    STDMETHOD(Restrict)(SRestriction* restriction, ULONG flags) override;
    STDMETHOD(CreateBookmark)(ULONG*) override;
    STDMETHOD(FreeBookmark)(ULONG) override;
    STDMETHOD(SortTable)(SSortOrderSet*, ULONG) override;
    STDMETHOD(QuerySortOrder)(SSortOrderSet**) override;
    STDMETHOD(QueryRows)(LONG count, ULONG flags, LPSRowSet* rows) override;
    STDMETHOD(Abort)() override;
    STDMETHOD(ExpandRow)(ULONG, BYTE*, ULONG, ULONG, LPSRowSet*, ULONG*) override;
    STDMETHOD(CollapseRow)(ULONG, BYTE*, ULONG, ULONG*) override;
    STDMETHOD(WaitForCompletion)(ULONG, ULONG, ULONG* status) override;
    STDMETHOD(GetCollapseState)(ULONG, ULONG, BYTE*, ULONG*, BYTE**) override;
    STDMETHOD(SetCollapseState)(ULONG, ULONG, BYTE*, ULONG*) override;

protected:
    bool Accepts(REFIID riid) const override { return riid == IID_IMAPITable; }

private:
    // Row `index` of all_, whole when `whole` or when it lacks one of `tags`.
    const Row& RowAt(size_t index, bool whole, const std::vector<ULONG>& tags = {});

    std::vector<Row> all_;
    RowMaker complete_;
    std::vector<bool> made_;   // rows already whole (with complete_)
    std::vector<size_t> view_; // rows of all_ passing the restriction
    std::vector<ULONG> columns_;
    size_t position_ = 0;
    bool unicode_;
};

} // namespace mapi32
