#pragma once
// Owning pointers for GLib, GObject and GTK objects: every reference the backend holds is one
// of these, never a hand-counted unref.

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace kestrilo::shell::gtk {

template <class T, auto Release>
struct Releaser {
  void operator()(T* p) const noexcept { Release(p); }
};

// A strong reference released with `Release`. `adopt` takes over a reference the caller
// already owns (a constructor's or a `_new` function's result); `retain` adds one.
template <class T, auto Retain, auto Release>
class RefPtr {
 public:
  RefPtr() = default;
  static RefPtr adopt(T* p) noexcept { return RefPtr(p); }
  static RefPtr retain(T* p) noexcept {
    if (p) Retain(p);
    return RefPtr(p);
  }

  T* get() const noexcept { return ptr_.get(); }
  T* operator->() const noexcept { return ptr_.get(); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  T* release() noexcept { return ptr_.release(); }
  void reset() noexcept { ptr_.reset(); }

 private:
  explicit RefPtr(T* p) noexcept : ptr_(p) {}
  std::unique_ptr<T, Releaser<T, Release>> ptr_;
};

inline void object_ref(gpointer p) noexcept { g_object_ref(p); }
inline void object_unref(gpointer p) noexcept { g_object_unref(p); }

// Any GObject, held by one strong reference. A floating reference (a fresh GtkWidget) is sunk
// by `retain`, never by `adopt`.
template <class T>
using ObjectPtr = RefPtr<T, object_ref, object_unref>;

template <class T>
ObjectPtr<T> adopt_object(T* p) noexcept {
  return ObjectPtr<T>::adopt(p);
}

template <class T>
ObjectPtr<T> retain_object(T* p) noexcept {
  if (p) g_object_ref_sink(p);
  return ObjectPtr<T>::adopt(p);
}

using BytesPtr = RefPtr<GBytes, g_bytes_ref, g_bytes_unref>;
using ErrorPtr = std::unique_ptr<GError, Releaser<GError, g_error_free>>;

inline void free_chars(gchar* p) noexcept { g_free(p); }
using CharsPtr = std::unique_ptr<gchar, Releaser<gchar, free_chars>>;

// Collects a GError out-parameter: `call(error.out())`, then test `error`.
class ErrorSlot {
 public:
  GError** out() noexcept { return &raw_; }
  explicit operator bool() const noexcept { return raw_ != nullptr; }
  const char* message() const noexcept { return raw_ ? raw_->message : ""; }
  ~ErrorSlot() {
    if (raw_) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

// A signal connection that ends with its owner.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) noexcept : instance_(instance), id_(id) {}
  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::exchange(other.instance_, nullptr);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() noexcept {
    if (instance_ && id_ && g_signal_handler_is_connected(instance_, id_)) {
      g_signal_handler_disconnect(instance_, id_);
    }
    instance_ = nullptr;
    id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

}  // namespace kestrilo::shell::gtk
