// What one event costs its sender: formatting the frame once and storing it in the ring, with
// none, one or many subscribers that never read (the worst case for a sender), and what a
// subscriber pays to take frames out.

#include <benchmark/benchmark.h>

#include <vector>

#include "services/events/events.hpp"

namespace {

using mirrowdale::util::BroadcastChannel;
using mirrowdale::services::broadcast_event;
using mirrowdale::services::EventBus;
using mirrowdale::util::Subscriber;

nlohmann::json image_added_payload() {
    return {{"image_id", 123456}, {"directory_id", 7}, {"filename", "IMG_20260704_181512.jpg"},
            {"thumbnail", "/api/images/123456/thumbnail?directory_id=7"}};
}

void BM_BroadcastEvent(benchmark::State& state) {
    EventBus bus;
    std::vector<Subscriber> idle;
    for (int i = 0; i < state.range(0); ++i) idle.push_back(bus.library_events.subscribe());
    const auto payload = image_added_payload();
    for (auto _ : state) broadcast_event(bus.library_events, "image_added", payload);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastEvent)->Arg(0)->Arg(1)->Arg(8)->Arg(64);

void BM_SendAndReceive(benchmark::State& state) {
    BroadcastChannel channel(256);
    auto sub = channel.subscribe();
    const std::string frame(200, 'x');
    for (auto _ : state) {
        channel.send(frame);
        benchmark::DoNotOptimize(sub.try_receive());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendAndReceive);

void BM_ConcurrentSenders(benchmark::State& state) {
    static BroadcastChannel channel(256);
    static Subscriber sub = channel.subscribe();
    const std::string frame(200, 'x');
    for (auto _ : state) channel.send(frame);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentSenders)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
