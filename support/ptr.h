// ptr<T>: the library's shared owning handle.
//
// Every copy of a handle is linked into a ring with the other copies of the same
// object instead of sharing a counter; the last handle to leave the ring deletes the
// object, or hands it to the deleter given at construction. The ring is not
// synchronised: one handle ring belongs to one thread at a time, or to whoever holds
// the lock that guards it. The destructor is virtual so handle types such as
// hlb::Thread can derive from it.
#pragma once

#include <cstddef>

template <class T>
class ptr {
 public:
  typedef void (*Deleter)(T*);

  ptr() : object_(nullptr), next_(this), prev_(this), deleter_(nullptr) {}
  explicit ptr(T* object, Deleter deleter = nullptr)
      : object_(object), next_(this), prev_(this), deleter_(deleter) {}
  ptr(const ptr& other) : object_(nullptr), next_(this), prev_(this), deleter_(nullptr) { join(other); }
  ptr& operator=(const ptr& other) {
    if (this != &other && !(object_ != nullptr && object_ == other.object_)) {
      reset();
      join(other);
    }
    return *this;
  }
  virtual ~ptr() { reset(); }

  // Leaves the ring; the last member deletes the object.
  void reset() {
    if (next_ == this) {
      if (object_ != nullptr) {
        if (deleter_ != nullptr) {
          deleter_(object_);
        } else {
          delete object_;
        }
      }
    } else {
      prev_->next_ = next_;
      next_->prev_ = prev_;
    }
    object_ = nullptr;
    deleter_ = nullptr;
    next_ = this;
    prev_ = this;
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
  bool unique() const { return next_ == this; }

 private:
  void join(const ptr& other) {
    object_ = other.object_;
    deleter_ = other.deleter_;
    if (object_ == nullptr) return;  // empty handles are never linked, so they cost nothing to drop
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
};
