/*
 * Keeps the standing notices in order of their raising, at most one of a kind, and publishes the
 * text of the last one through the base class.
 */
#include "control/LiveRecorderStatus.h"

#include "core/RLog.h"

#include <algorithm>

namespace mavolin {

void LiveRecorderStatus::showNotice(NoticeKind kind, const QString& text) {
    // Removing the old entry first moves a raised notice to the end, even when its text is the
    // same.
    std::erase_if(notices_, [kind](const auto& notice) { return notice.first == kind; });
    notices_.emplace_back(kind, text);
    if (notice() == text)
        return;
    RLog::write([&] { return "notice: " + text.toStdString(); });
    setNotice(text);
}

void LiveRecorderStatus::clearNotice(NoticeKind kind) {
    const auto standing = std::find_if(notices_.begin(), notices_.end(),
                                       [kind](const auto& notice) { return notice.first == kind; });
    if (standing == notices_.end())
        return;
    RLog::write([&] { return "notice cleared: " + standing->second.toStdString(); });
    notices_.erase(standing);
    std::optional<QString> shown;
    // With notices A and B standing, clearing B shows A again, while clearing A leaves B shown.
    if (!notices_.empty())
        shown = notices_.back().second;
    setNotice(shown);
}

bool LiveRecorderStatus::noticeStanding(NoticeKind kind) const {
    return std::any_of(notices_.begin(), notices_.end(),
                       [kind](const auto& notice) { return notice.first == kind; });
}

} // namespace mavolin
