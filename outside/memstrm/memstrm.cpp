#include "memstrm.h"

#include "family.h"
#include "vfile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

standin::Controls g_controls;

constexpr uint64_t kFirstRoom = 1024;

class MemoryStream final : public vrx::VirtualFile {
public:
    explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {
        writable_ = true;
        bytes_.reserve(std::max<uint64_t>(kFirstRoom, bytes_.size()));
    }
    const char* kind() const override { return "MEM"; }
    int64_t read(void* buffer, uint64_t size) override {
        if (pos_ >= bytes_.size())
            return 0;
        uint64_t n = std::min<uint64_t>(size, bytes_.size() - pos_);
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return int64_t(n);
    }
    int64_t write(const void* buffer, uint64_t size) override {
        if (size > UINT64_MAX - pos_ || !room_for(pos_ + size))
            return -1;
        if (pos_ + size > bytes_.size())
            bytes_.resize(pos_ + size);
        std::memcpy(bytes_.data() + pos_, buffer, size);
        pos_ += size;
        info_int[vrx::kInfoChanged] = 1;
        return int64_t(size);
    }
    int64_t seek(int64_t offset, int origin) override {
        int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(pos_) : int64_t(bytes_.size());
        if (origin < 0 || origin > 2 || base + offset < 0)
            return -1;
        pos_ = uint64_t(base + offset);
        return int64_t(pos_);
    }
    int64_t tell() const override { return int64_t(pos_); }
    int64_t length() override { return int64_t(bytes_.size()); }
    bool truncate(int64_t size) override {
        if (size < 0 || !room_for(uint64_t(size)))
            return false;
        bytes_.resize(uint64_t(size));
        info_int[vrx::kInfoChanged] = 1;
        return true;
    }
    bool view(const unsigned char** data, uint64_t* size) override {
        *data = reinterpret_cast<const unsigned char*>(bytes_.data());
        *size = bytes_.size();
        return true;
    }
    bool take(std::string& out) override {
        out.clear();
        out.swap(bytes_);
        pos_ = 0;
        info_int[vrx::kInfoChanged] = 1;
        return true;
    }
    uint64_t capacity() const { return bytes_.capacity(); }
    static MemoryStream* of(void* p) {
        vrx::VirtualFile* f = vrx::as_virtual_file(p);
        return f ? dynamic_cast<MemoryStream*>(f) : nullptr;
    }

private:
    // Doubles the room until `size` fits; false when memory runs out.
    bool room_for(uint64_t size) {
        if (size <= bytes_.capacity())
            return true;
        uint64_t room = std::max<uint64_t>(kFirstRoom, bytes_.capacity());
        while (room < size)
            room = room > UINT64_MAX / 2 ? size : room * 2;
        try {
            bytes_.reserve(room);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    std::string bytes_;
    uint64_t pos_ = 0;
};

} // namespace

extern "C" {

void* MemStrm_Create(const void* data, uint64_t size) {
    if (auto r = vrx::gate<void*>(g_controls, "MemStrm_Create", nullptr))
        return *r;
    try {
        std::string bytes;
        if (data && size)
            bytes.assign(static_cast<const char*>(data), size_t(size));
        g_controls.record("MemStrm_Create", std::to_string(bytes.size()));
        vrx::VirtualFile* f = new MemoryStream(std::move(bytes));
        return f;
    } catch (...) {
        return nullptr;
    }
}

int64_t MemStrm_Capacity(void* stream) {
    g_controls.enter("MemStrm_Capacity");
    MemoryStream* m = MemoryStream::of(stream);
    return m ? int64_t(m->capacity()) : -1;
}

int memstrm_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
