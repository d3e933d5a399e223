// ptr<T>: the library's shared owning handle.
//
// Every copy of a handle is linked into a ring with the other copies of the same
// object instead of sharing a counter; the last handle to leave the ring deletes the
// object, or hands it to the deleter given at construction. The ring is not
// synchronised: one handle ring belongs to one thread at a time, or to whoever holds
// the lock that guards it. The destructor is virtual so handle types such as
// hlb::Thread can derive from it.
//
// A handle made by ptr::pinned() refers to an object that lives for the whole
// process (such as the one shared Null data value). Pinned handles and their copies
// are never linked and never release the object: otherwise every thread that copies
// such a handle would edit one unguarded ring.
#pragma once

#include <cstddef>
#include <cstdint>

template <class T>
class ptr {
 public:
  typedef void (*Deleter)(T*);
  // Bit of flag() marking a pinned handle.
  static constexpr std::uint8_t kPinned = 0x80;

  ptr() : object_(nullptr), next_(this), prev_(this), deleter_(nullptr), flag_(0) {}
  explicit ptr(T* object, Deleter deleter = nullptr)
      : object_(object), next_(this), prev_(this), deleter_(deleter), flag_(0) {}
  ptr(const ptr& other) : object_(nullptr), next_(this), prev_(this), deleter_(nullptr), flag_(other.flag_) {
    join(other);
  }
  ptr& operator=(const ptr& other) {
    if (this != &other && !(object_ != nullptr && object_ == other.object_)) {
      // Leave the old ring before joining the new one, but destroy the old object
      // only afterwards: `other` may live inside it (v = v->elements[0]).
      T* old_object = object_;
      Deleter old_deleter = deleter_;
      const bool last_owner = detach();
      flag_ = other.flag_;
      join(other);
      if (last_owner) destroy(old_object, old_deleter);
    } else {
      flag_ = other.flag_;
    }
    return *this;
  }
  virtual ~ptr() { reset(); }

  // A handle to an object that is never released (see above).
  static ptr pinned(T* object) {
    ptr handle(object);
    handle.flag_ = kPinned;
    return handle;
  }

  // Leaves the ring; the last member deletes the object.
  void reset() {
    T* old_object = object_;
    Deleter old_deleter = deleter_;
    if (detach()) destroy(old_object, old_deleter);
    flag_ &= static_cast<std::uint8_t>(~kPinned);
  }
  // Drops the current object (as reset does) and owns `object` alone.
  void reset(T* object, Deleter deleter = nullptr) {
    reset();
    object_ = object;
    deleter_ = deleter;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Whether this handle is the only one on its object.
  bool unique() const { return next_ == this && !is_pinned(); }
  std::uint8_t flag() const { return flag_; }
  bool is_pinned() const { return (flag_ & kPinned) != 0; }

 private:
  // Unlinks this handle and empties it; true when it was the last owner of a
  // releasable object, which the caller must then destroy.
  bool detach() {
    bool last = false;
    if (next_ == this) {
      last = object_ != nullptr && !is_pinned();
    } else {
      prev_->next_ = next_;
      next_->prev_ = prev_;
    }
    object_ = nullptr;
    deleter_ = nullptr;
    next_ = this;
    prev_ = this;
    return last;
  }

  static void destroy(T* object, Deleter deleter) {
    if (deleter != nullptr) {
      deleter(object);
    } else {
      delete object;
    }
  }

  void join(const ptr& other) {
    object_ = other.object_;
    deleter_ = other.deleter_;
    // Empty handles are never linked, so they cost nothing to drop; pinned ones
    // never release, so they need no ring.
    if (object_ == nullptr || is_pinned()) return;
    ptr& mate = const_cast<ptr&>(other);
    next_ = mate.next_;
    prev_ = &mate;
    mate.next_->prev_ = this;
    mate.next_ = this;
  }

  T* object_;
  ptr* next_;
  ptr* prev_;
  Deleter deleter_;
  std::uint8_t flag_;
};
