#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

// The component-object contract between a host and a loadable shell module:
// result codes and flag values keep the numbers the shell world gave them,
// because modules and hosts test them by value.
namespace platform {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);

inline bool succeeded(HRESULT result) { return result >= 0; }

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    // "{4E2B7C10-5A3D-4F81-9C26-3D8B1E07A5F4}" (braces optional, any case).
    static std::optional<Guid> fromText(const QString& text);
    // Upper case, in braces.
    QString text() const;
    bool isNull() const { return *this == Guid{}; }
    bool operator==(const Guid& other) const;
};

inline constexpr Guid IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid IID_IPersist{0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The kit's own item and folder interfaces.
inline constexpr Guid IID_INSEItem{0x8D3E41A7, 0x2C5B, 0x4E19, {0x9A, 0x60, 0x17, 0xB4, 0xC2, 0x5E, 0x83, 0xD1}};
inline constexpr Guid IID_INSEFolder{0x8D3E41A8, 0x2C5B, 0x4E19, {0x9A, 0x60, 0x17, 0xB4, 0xC2, 0x5E, 0x83, 0xD1}};

// The reference-counted object base. Objects are made with a count of 0 and
// delete themselves when the last reference goes; the virtual calls keep
// every object's code in the module that made it.
class IUnknown {
public:
    virtual HRESULT QueryInterface(const Guid& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

// Live objects and server locks of the module this code is linked into; a
// module may be unloaded when both are zero.
void moduleObjectCreated();
void moduleObjectDestroyed();
void moduleLock(bool lock);
int64_t moduleObjectCount();
int64_t moduleLockCount();
bool moduleCanUnload();

// Holds one reference.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(T* object) : object_(object)  // NOLINT: implicit like a pointer
    {
        if (object_)
            object_->AddRef();
    }
    Ref(const Ref& other) : Ref(other.object_) {}
    template <class U>
    Ref(const Ref<U>& other) : Ref(other.get())
    {
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ~Ref() { reset(); }
    Ref& operator=(Ref other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }

    // Takes over a reference the caller already owns (an out pointer).
    static Ref adopt(T* object)
    {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    void reset()
    {
        if (object_)
            std::exchange(object_, nullptr)->Release();
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

template <class T, class... Args>
Ref<T> makeRef(Args&&... args)
{
    return Ref<T>(new T(std::forward<Args>(args)...));
}

}  // namespace platform
