// The class library's base: objects with a class name, components that own components.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vcl {

class TObject {
public:
    virtual ~TObject() = default;
    // The class's own name; a window class of a windowed control is registered under it.
    virtual const char* ClassName() const { return "TObject"; }
};

using TNotifyEvent = std::function<void(TObject* sender)>;

enum TOperation { opInsert, opRemove };

// A component belongs to its owner, which frees it (the last inserted first). A component
// that keeps a pointer to another asks to be told when that one goes (FreeNotification); its
// Notification then hears opRemove, as does the owner of a component that goes.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    const char* ClassName() const override { return "TComponent"; }

    TComponent* Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const; // nullptr out of range
    TComponent* FindComponent(const std::string& name) const;
    // Notification(other, opRemove) reaches this component when `other` is freed; the link
    // goes both ways and ends when either is freed.
    void FreeNotification(TComponent* other);
    void RemoveFreeNotification(TComponent* other);

    std::string Name;
    intptr_t Tag = 0;

protected:
    virtual void Notification(TComponent*, TOperation) {}

private:
    TComponent* owner_;
    std::vector<TComponent*> components_;
    std::vector<TComponent*> free_notifies_;
};

// A list of strings. CommaText reads items separated by commas or blanks (control characters
// count as blanks), a double-quoted item keeping its commas and blanks ("" is one quote), an
// empty item between two commas and after a last one; it writes the items joined by commas,
// quoting those that hold a blank, a comma or a quote.
class TStringList : public TObject {
public:
    TNotifyEvent OnChange; // after every change of the items
    void Assign(const TStringList& other);
    const char* ClassName() const override { return "TStringList"; }
    int Count() const { return static_cast<int>(items_.size()); }
    const std::string& Strings(int index) const; // an empty text out of range
    int Add(const std::string& s);
    void Insert(int index, const std::string& s);
    void Delete(int index);
    void Clear();
    int IndexOf(const std::string& s) const; // without case; -1 when absent
    std::string CommaText() const;
    void SetCommaText(const std::string& text);
    // The items as lines ending in CR LF; setting splits at CR LF, LF or CR.
    std::string Text() const;
    void SetText(const std::string& text);

private:
    void changed() const;
    std::vector<std::string> items_;
};

class TCollection;

// An item of a collection: made by the collection (or joining one), freed with it; its ID
// stays while its Index follows its place.
class TCollectionItem : public TObject {
public:
    explicit TCollectionItem(TCollection* collection); // nullptr: in none yet
    ~TCollectionItem() override;                       // leaves its collection
    TCollectionItem(const TCollectionItem&) = delete;
    TCollectionItem& operator=(const TCollectionItem&) = delete;
    const char* ClassName() const override { return "TCollectionItem"; }
    TCollection* Collection() const { return collection_; }
    void SetCollection(TCollection* collection); // moves it to the end of that one
    int Index() const;
    void SetIndex(int index);
    int ID() const { return id_; }
    virtual std::string DisplayName() const { return ClassName(); }

protected:
    void Changed(); // tells the collection one of its items changed

private:
    friend class TCollection;
    TCollection* collection_ = nullptr;
    int id_ = -1;
};

// Items of one class, in order. The maker (default: a plain TCollectionItem) makes the items
// Add and Insert return. OnChange runs after each change, or once at the last EndUpdate.
class TCollection : public TObject {
public:
    using TItemMaker = std::function<TCollectionItem*(TCollection* owner)>;
    explicit TCollection(TItemMaker maker = nullptr);
    ~TCollection() override; // frees its items
    TCollection(const TCollection&) = delete;
    TCollection& operator=(const TCollection&) = delete;
    const char* ClassName() const override { return "TCollection"; }
    TCollectionItem* Add();
    TCollectionItem* Insert(int index);
    int Count() const { return static_cast<int>(items_.size()); }
    TCollectionItem* Items(int index) const; // nullptr out of range
    void Delete(int index);                  // frees the item
    void Clear();
    void BeginUpdate() { ++updating_; }
    void EndUpdate();
    TCollectionItem* FindItemID(int id) const;
    TNotifyEvent OnChange;

private:
    friend class TCollectionItem;
    void changed();
    TItemMaker maker_;
    std::vector<TCollectionItem*> items_;
    int next_id_ = 0;
    int updating_ = 0;
    bool pending_ = false;
};

} // namespace vcl
