// The storage event bus: one observable subject per event name, built once and frozen.
//
//   auto bus = EventBus::Builder()
//                  .Add(events::kPoolAdded)
//                  .Add(events::kDiskStateChanged)
//                  .Build();
//   bus->Observable(events::kPoolAdded)->Register(subscriber::New<PoolAddedEvent>(...));
//   bus->Publish(events::kPoolAdded, PoolAddedEvent{...});
//
// The table never changes after Build, so looking a name up takes no lock; each subject
// notifies its subscribers synchronously on the publishing thread with no lock held, so a
// subscriber may publish on the same bus (or register and unregister) from its callback.
// A payload equal to the previous one of its name reaches nobody, and every subject starts
// at its payload's zero value.
//
// A name without a subject: Publish drops the payload, Observable gives a detached subject
// on which registration succeeds and nothing ever arrives. The same holds for a payload
// type other than the one the name was registered with.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "pellix/observer/subject/subject.h"
#include "pkg/storage/events.h"

namespace tavix::pkg::storage {

namespace subject = pellix::observer::subject;

class EventBus {
 public:
  class Builder {
   public:
    // Adds a subject holding `initial` for the name; a name that has one keeps it.
    template <subject::Value T>
    Builder& Add(std::string_view name, T initial = T{}) {
      if (bus_->index_.contains(name)) return *this;
      bus_->index_.emplace(std::string(name), bus_->entries_.size());
      bus_->entries_.push_back({std::string(name), std::type_index(typeid(T)), subject::New<T>(std::move(initial))});
      return *this;
    }
    template <subject::Value T>
    Builder& Add(Event<T> event, T initial = T{}) {
      return Add<T>(event.name, std::move(initial));
    }
    [[nodiscard]] std::shared_ptr<const EventBus> Build() { return std::move(bus_); }

   private:
    std::shared_ptr<EventBus> bus_{new EventBus()};
  };

  // The name's subject, or a detached one (see above).
  template <subject::Value T>
  [[nodiscard]] std::shared_ptr<subject::Observable<T>> Observable(std::string_view name) const {
    if (auto s = Find<T>(name)) return s;
    return subject::New<T>(T{});
  }
  template <subject::Value T>
  [[nodiscard]] std::shared_ptr<subject::Observable<T>> Observable(Event<T> event) const {
    return Observable<T>(event.name);
  }

  // Hands the payload to the name's subject; false when it was dropped (no subject, or
  // one of another payload type). Delivery itself may still be skipped as a repeat.
  template <subject::Value T>
  bool Publish(std::string_view name, T payload) const {
    auto s = Find<T>(name);
    if (!s) return false;
    s->Update(std::move(payload));
    return true;
  }
  template <subject::Value T>
  bool Publish(Event<T> event, T payload) const {
    return Publish<T>(event.name, std::move(payload));
  }

  // The value the name's subject holds (the last payload delivered, or the initial one).
  template <subject::Value T>
  [[nodiscard]] std::optional<T> Last(std::string_view name) const {
    auto s = Find<T>(name);
    if (!s) return std::nullopt;
    return s->Get();
  }

  [[nodiscard]] bool Has(std::string_view name) const { return index_.contains(name); }
  // The names in the order they were added.
  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.name);
    return out;
  }

 private:
  EventBus() = default;

  template <subject::Value T>
  std::shared_ptr<subject::Subject<T>> Find(std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    const Entry& e = entries_[it->second];
    if (e.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<subject::Subject<T>>(e.subject);
  }

  struct Entry {
    std::string name;
    std::type_index type;
    std::shared_ptr<void> subject;  // subject::Subject<T> of `type`
  };
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The subjects of the LVM/Btrfs backend, in its order, each at its zero payload.
[[nodiscard]] EventBus::Builder& AddLvmSubjects(EventBus::Builder& builder);
// The subjects of the ZFS backend.
[[nodiscard]] EventBus::Builder& AddZfsSubjects(EventBus::Builder& builder);

}  // namespace tavix::pkg::storage
