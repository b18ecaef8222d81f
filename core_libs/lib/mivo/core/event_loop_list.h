/**
 * @file event_loop_list.h
 * Intrusive doubly linked list used by the event loop for its waiting
 * list, timer list and timer queue: linking never allocates.
 */
#pragma once

#ifdef __cplusplus

namespace mivo {

template <typename T> struct ListLink {
    T* prev = nullptr;
    T* next = nullptr;
    bool linked = false;
};

/** List of T threaded through the member Link of each element. */
template <typename T, ListLink<T> T::*Link> class IntrusiveList {
  public:
    bool empty() const {
        return head_ == nullptr;
    }
    T* front() const {
        return head_;
    }
    static T* next(const T* element) {
        return (element->*Link).next;
    }
    static bool contains(const T* element) {
        return (element->*Link).linked;
    }

    void push_back(T* element) {
        insert_before(nullptr, element);
    }

    /** Inserts element before position (nullptr: at the end). */
    void insert_before(T* position, T* element) {
        ListLink<T>& link = element->*Link;
        link.next = position;
        link.prev = position ? (position->*Link).prev : tail_;
        if(link.prev) {
            (link.prev->*Link).next = element;
        } else {
            head_ = element;
        }
        if(position) {
            (position->*Link).prev = element;
        } else {
            tail_ = element;
        }
        link.linked = true;
    }

    void remove(T* element) {
        ListLink<T>& link = element->*Link;
        if(link.prev) {
            (link.prev->*Link).next = link.next;
        } else {
            head_ = link.next;
        }
        if(link.next) {
            (link.next->*Link).prev = link.prev;
        } else {
            tail_ = link.prev;
        }
        link = ListLink<T>{};
    }

    T* pop_front() {
        T* element = head_;
        if(element) {
            remove(element);
        }
        return element;
    }

  private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
};

} // namespace mivo

#endif
