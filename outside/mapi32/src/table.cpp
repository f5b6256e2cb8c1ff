// The table.
#include "table.h"

#include <algorithm>
#include <cstring>

namespace mapi32 {

namespace {

// Serves rows held in memory through view_, a list of indices into all_. Restrict rebuilds that
// list, position_ counts within it, and SetColumns decides what QueryRows emits. FindRow, Restrict
// and QueryRows reach the rows through RowAt, which has complete_ fill in a partial row the first
// time more of it is needed. Matches walks a restriction tree and looks properties up by id alone,
// ignoring the type, so a text column is found whether it is asked for as PT_STRING8 or
// PT_UNICODE.
const Prop* Column(const Row& row, ULONG tag) {
    for (const Prop& p : row)
        if (PROP_ID(p.tag) == PROP_ID(tag))
            return &p;
    return nullptr;
}

// The two low bits choose how RES_CONTENT compares, with substring tested first, and neither bit
// means the whole value must be equal. The ignore-case bit combines with any of these.
constexpr ULONG kFuzzySubstring = 0x1u;
constexpr ULONG kFuzzyPrefix = 0x2u;
constexpr ULONG kFuzzyIgnoreCase = 0x10000u;

std::string Lower(std::string s) {
    // The cast matters because tolower is undefined for negative values, and UTF-8 bytes above 127
    // are negative where char is signed.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Recurses through the restriction tree. A comparison on a column the row lacks is false, so a
// RES_NOT around it is true: "not (subject equals x)" also selects rows with no subject.
bool Matches(const Row& row, const SRestriction* r) {
    if (!r)
        return true;
    switch (r->rt) {
    case RES_AND:
        // With no parts, RES_AND is true and RES_OR below is false.
        for (ULONG i = 0; i < r->res.resAnd.cRes; ++i)
            if (!Matches(row, &r->res.resAnd.lpRes[i]))
                return false;
        return true;
    case RES_OR:
        for (ULONG i = 0; i < r->res.resOr.cRes; ++i)
            if (Matches(row, &r->res.resOr.lpRes[i]))
                return true;
        return false;
    case RES_NOT:
        return !Matches(row, r->res.resNot.lpRes);
    case RES_EXIST:
        return Column(row, r->res.resExist.ulPropTag) != nullptr;
    case RES_BITMASK: {
        const Prop* p = Column(row, r->res.resBitMask.ulPropTag);
        if (!p)
            return false;
        // Number 5 with mask 4 leaves 4, so BMR_EQZ fails and the opposite test passes.
        bool zero = (p->number & r->res.resBitMask.ulMask) == 0;
        return r->res.resBitMask.relBMR == BMR_EQZ ? zero : !zero;
    }
    case RES_PROPERTY: {
        const Prop* p = Column(row, r->res.resProperty.ulPropTag);
        Prop wanted;
        // Absorb brings the wanted value into the same form as the row, with text in UTF-8, so
        // values of either text type can be compared.
        if (!p || !r->res.resProperty.lpProp || !Absorb(*r->res.resProperty.lpProp, wanted))
            return false;
        bool same = SameValue(*p, wanted);
        if (r->res.resProperty.relop == RELOP_EQ)
            return same;
        if (r->res.resProperty.relop == RELOP_NE)
            return !same;
        return false;
    }
    case RES_CONTENT: {
        const Prop* p = Column(row, r->res.resContent.ulPropTag);
        Prop wanted;
        if (!p || !r->res.resContent.lpProp || !Absorb(*r->res.resContent.lpProp, wanted))
            return false;
        ULONG fuzzy = r->res.resContent.ulFuzzyLevel;
        std::string have = p->bytes, want = wanted.bytes;
        if (fuzzy & kFuzzyIgnoreCase) {
            have = Lower(have);
            want = Lower(want);
        }
        if (fuzzy & kFuzzySubstring)
            return have.find(want) != std::string::npos;
        // A value shorter than the prefix fails: "ab" does not match the wanted "abc". An empty
        // wanted text matches any value.
        if (fuzzy & kFuzzyPrefix)
            return have.compare(0, want.size(), want) == 0;
        return have == want;
    }
    default:
        return false;
    }
}

Table::Table(std::vector<Row> rows, std::vector<ULONG> columns, bool unicode, RowMaker complete)
    : all_(std::move(rows)), complete_(std::move(complete)), columns_(std::move(columns)),
      unicode_(unicode) {
    // made_ has entries only when there is a complete_, which is why RowAt tests complete_ before
    // it indexes made_.
    made_.assign(complete_ ? all_.size() : 0, false);
    for (size_t i = 0; i < all_.size(); ++i)
        view_.push_back(i);
}

// `index` counts in all_, so a caller holding a place in the view must go through view_ first. The
// reference points into all_ and the row may be replaced in place once, so pointers to its
// properties should not be kept across a later call for the same row.
const Row& Table::RowAt(size_t index, bool whole, const std::vector<ULONG>& tags) {
    Row& row = all_[index];
    if (!complete_ || made_[index])
        return row;
    if (!whole)
        for (ULONG tag : tags)
            if (!Column(row, tag)) {
                whole = true;
                break;
            }
    if (whole) {
        // Marked before the call, so a row whose making throws is not tried again on every access.
        made_[index] = true;
        try {
            row = complete_(index);
        } catch (...) {
            // Out of memory: the row keeps the columns it was given.
        }
    }
    return row;
}

STDMETHODIMP Table::Advise(ULONG, IMAPIAdviseSink*, ULONG*) {
    return MAPI_E_NO_SUPPORT;
}
STDMETHODIMP Table::Unadvise(ULONG) {
    return MAPI_E_NO_SUPPORT;
}
STDMETHODIMP Table::GetStatus(ULONG* status, ULONG* type) {
    if (status)
        *status = 0; // TBLSTAT_COMPLETE
    if (type)
        *type = 1; // TBLTYPE_SNAPSHOT
    return S_OK;
}

STDMETHODIMP Table::SetColumns(LPSPropTagArray columns, ULONG) {
    if (!columns)
        return MAPI_E_INVALID_PARAMETER;
    // The tags are copied, so the caller may free its array. The position and the restriction stay
    // as they are.
    columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
    return S_OK;
}

STDMETHODIMP Table::QueryColumns(ULONG, LPSPropTagArray* columns) {
    return NewTagArray(columns_, columns);
}

STDMETHODIMP Table::GetRowCount(ULONG, ULONG* count) {
    if (!count)
        return MAPI_E_INVALID_PARAMETER;
    *count = ULONG(view_.size());
    return S_OK;
}

STDMETHODIMP Table::SeekRow(ULONG bookmark, LONG rows, LONG* sought) {
    long long base = bookmark == BOOKMARK_BEGINNING ? 0
                     : bookmark == BOOKMARK_CURRENT ? (long long)position_
                     : bookmark == BOOKMARK_END     ? (long long)view_.size()
                                                    : -1;
    if (base < 0)
        return MAPI_E_INVALID_PARAMETER; // no other bookmarks
    // The move stops at either end, and `sought` reports the distance really covered. With 10 rows
    // and position 8, asking for 5 lands on 10 and reports 2, and asking for -20 lands on 0 and
    // reports -8.
    long long target = std::clamp<long long>(base + rows, 0, (long long)view_.size());
    if (sought)
        *sought = LONG(target - base);
    position_ = size_t(target);
    return S_OK;
}

STDMETHODIMP Table::SeekRowApprox(ULONG numerator, ULONG denominator) {
    if (!denominator)
        return MAPI_E_INVALID_PARAMETER;
    // Multiplied in 64 bits before dividing, so 200 rows at 1/4 give row 50. A fraction above one
    // is brought back to the end by the next line.
    position_ = size_t((unsigned long long)view_.size() * numerator / denominator);
    position_ = std::min(position_, view_.size());
    return S_OK;
}

STDMETHODIMP Table::QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) {
    if (row)
        *row = ULONG(position_);
    if (numerator)
        *numerator = ULONG(position_);
    if (denominator)
        *denominator = ULONG(view_.size());
    return S_OK;
}

STDMETHODIMP Table::FindRow(SRestriction* restriction, ULONG origin, ULONG flags) {
    long long start = origin == BOOKMARK_BEGINNING ? 0
                      : origin == BOOKMARK_CURRENT ? (long long)position_
                      : origin == BOOKMARK_END     ? (long long)view_.size()
                                                   : -1;
    if (start < 0)
        return MAPI_E_INVALID_PARAMETER;
    // A backward search begins with the row before the start, while a forward one includes the
    // start row itself. The position moves onto the row found and stays unchanged when there is
    // none.
    if (flags & DIR_BACKWARD) {
        for (long long i = start - 1; i >= 0; --i)
            if (Matches(RowAt(view_[size_t(i)], restriction != nullptr), restriction)) {
                position_ = size_t(i);
                return S_OK;
            }
    } else {
        // A restriction may name any column, so the row is made whole before the test. Without one
        // the first row matches and nothing needs to be made.
        for (size_t i = size_t(start); i < view_.size(); ++i)
            if (Matches(RowAt(view_[i], restriction != nullptr), restriction)) {
                position_ = i;
                return S_OK;
            }
    }
    return MAPI_E_NOT_FOUND;
}

STDMETHODIMP Table::Restrict(SRestriction* restriction, ULONG) {
    // Starts again from all_ rather than narrowing the last view, so a null restriction brings
    // every row back. Any other one makes all rows whole, which is the costly case for a table
    // given in part.
    view_.clear();
    for (size_t i = 0; i < all_.size(); ++i)
        if (Matches(RowAt(i, restriction != nullptr), restriction))
            view_.push_back(i);
    // The old position counted in a view that no longer exists.
    position_ = 0;
    return S_OK;
}

STDMETHODIMP Table::CreateBookmark(ULONG*) {
    return MAPI_E_NO_SUPPORT;
}
STDMETHODIMP Table::FreeBookmark(ULONG) {
    return MAPI_E_NO_SUPPORT;
}
STDMETHODIMP Table::SortTable(SSortOrderSet*, ULONG) {
    return MAPI_E_NO_SUPPORT;
}
STDMETHODIMP Table::QuerySortOrder(SSortOrderSet**) {
    return MAPI_E_NO_SUPPORT;
}

STDMETHODIMP Table::QueryRows(LONG count, ULONG, LPSRowSet* rows) {
    if (!rows || count == 0)
        return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    std::vector<size_t> picked;
    if (count > 0) {
        while (position_ < view_.size() && picked.size() < size_t(count))
            picked.push_back(view_[position_++]);
    } else {
        // A negative count reads backward yet returns the rows in table order, hence the insertion
        // at the front. From position 5, a count of -2 picks rows 3 and 4 and leaves the position
        // at 3.
        while (position_ > 0 && picked.size() < size_t(-(long long)count))
            picked.insert(picked.begin(), view_[--position_]);
    }
    void* p = nullptr;
    // Reading at the end is not an error: the caller gets S_OK and a set with cRows 0, which it
    // still has to free.
    if (Allocate(ULONG(CbNewSRowSet(picked.size() ? picked.size() : 1)), &p) != S_OK)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    auto* set = static_cast<LPSRowSet>(p);
    set->cRows = 0;
    for (size_t r = 0; r < picked.size(); ++r) {
        void* values = nullptr;
        // Each row has its own block because FreeProws releases the rows one by one. Emit chains
        // the row's strings and binaries to that block.
        if (Allocate(ULONG(sizeof(SPropValue) * (columns_.size() ? columns_.size() : 1)),
                     &values) != S_OK) {
            FreeProws(set);
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        auto* props = static_cast<LPSPropValue>(values);
        const Row& row = RowAt(picked[r], false, columns_);
        // A missing column is emitted as a PT_ERROR value in its slot, so property c always
        // answers column c. SIZE_MAX lifts the size limit for long values.
        for (size_t c = 0; c < columns_.size(); ++c)
            Emit(Column(row, columns_[c]), columns_[c], unicode_, SIZE_MAX, props[c], values);
        set->aRow[r].ulAdrEntryPad = 0;
        set->aRow[r].cValues = ULONG(columns_.size());
        set->aRow[r].lpProps = props;
        // Raised only after the row is filled in, so FreeProws on a failed allocation sees
        // finished rows alone.
        set->cRows = ULONG(r + 1);
    }
    *rows = set;
    return S_OK;
}

STDMETHODIMP Table::Abort() {
    return S_OK;
}
STDMETHODIMP Table::ExpandRow(ULONG, BYTE*, ULONG, ULONG, LPSRowSet*, ULONG*) {
    return MAPI_E_NO_SUPPORT;
}
STDMETHODIMP Table::CollapseRow(ULONG, BYTE*, ULONG, ULONG*) {
    return MAPI_E_NO_SUPPORT;
}
STDMETHODIMP Table::WaitForCompletion(ULONG, ULONG, ULONG* status) {
    // The rows are in memory from the start, so there is never anything to wait for.
    if (status)
        *status = 0;
    return S_OK;
}
STDMETHODIMP Table::GetCollapseState(ULONG, ULONG, BYTE*, ULONG*, BYTE**) {
    return MAPI_E_NO_SUPPORT;
}
STDMETHODIMP Table::SetCollapseState(ULONG, ULONG, BYTE*, ULONG*) {
    return MAPI_E_NO_SUPPORT;
}

} // namespace mapi32
