// An owning interface pointer: one reference, released on scope exit.
#pragma once

#include <utility>

namespace qxtool {

template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* adopted) : p_(adopted) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Reset(); }

    void Reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters of the interface calls: the slot to receive a new reference.
    void** Out() {
        Reset();
        return reinterpret_cast<void**>(&p_);
    }
    T** OutTyped() {
        Reset();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

}  // namespace qxtool
