/*
 * Publishes an immutable service through a shared pointer swapped under a mutex; callers use it
 * with the mutex free.
 */
#include "state/transcode_seam.hpp"

namespace mirrowdale::state {

// Starts with an empty service, so the pointer is never null and callers need to test only the
// members.
TranscodeSeam::TranscodeSeam() : service_(std::make_shared<const TranscodeService>()) {}

void TranscodeSeam::install_transcode_service(TranscodeService service) {
    auto next = std::make_shared<const TranscodeService>(std::move(service));
    std::lock_guard lock(mutex_);
    service_ = std::move(next);
}

std::shared_ptr<const TranscodeService> TranscodeSeam::transcode_service() const {
    std::lock_guard lock(mutex_);
    return service_;
}

void TranscodeSeam::stop_all_transcode_streams() const {
    auto service = transcode_service();
    if (service->stop_all) service->stop_all();
}

}  // namespace mirrowdale::state
