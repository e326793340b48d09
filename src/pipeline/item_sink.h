// ItemSink: where a pipeline stage puts the items it emits.
//
// A stage may emit many items for one input (a flush at the end of a frame emits up to 18
// blocks and the marker), so stages hand each item to a sink as soon as it is ready instead of
// returning a list. The points pipeline chains stages by making each stage's sink call the next
// stage, so every item runs through the whole chain before the following one, with no list
// and no allocation in between.
//
// A non-owning reference to a callable: the callable must outlive every call.
#pragma once

#include <type_traits>
#include <utility>

#include "pipeline/stream_items.h"

namespace orvane::pipeline {

class ItemSink {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ItemSink> &&
           std::is_invocable_v<F&, PointsStreamMessage&&>)
      ItemSink(F& f)  // NOLINT(google-explicit-constructor): sinks are passed as lambdas
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, PointsStreamMessage&& item) { (*static_cast<F*>(o))(std::move(item)); }) {
  }

  void operator()(PointsStreamMessage&& item) const { call_(object_, std::move(item)); }

 private:
  void* object_;
  void (*call_)(void*, PointsStreamMessage&&);
};

}  // namespace orvane::pipeline
