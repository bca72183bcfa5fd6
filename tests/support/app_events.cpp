/*
 * Reads the fixture app's event log back as lines and matches them against the parts a test
 * expects. Every call rereads the whole file, so wait_for can poll a log another process keeps
 * appending to, and the mark set in the header limits matching to newer lines.
 */
#include "support/app_events.h"

#include "support/files.h"
#include "support/polling.h"

#include <algorithm>
#include <sstream>

namespace zephrane::test {

std::vector<std::string> AppEvents::lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path_));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> AppEvents::since_mark() const {
    auto all = lines();
    // The mark is clamped with min, so a log with fewer lines than seen_ gives an empty range, not
    // an iterator past the end.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end()};
}

::testing::AssertionResult AppEvents::wait_for(const std::vector<std::string>& parts,
                                               std::chrono::milliseconds limit) const {
    auto has_all = [&](const std::string& line) {
        return std::ranges::all_of(parts, [&](const std::string& part) { return line.contains(part); });
    };
    // All parts must sit on one line; parts spread across lines do not match.
    if (eventually([&] { return std::ranges::any_of(since_mark(), has_all); }, limit)) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure() << "no line with";
    for (const auto& part : parts) {
        failure << " [" << part << "]";
    }
    failure << " in:\n";
    for (const auto& line : since_mark()) {
        failure << line << "\n";
    }
    return failure;
}

}  // namespace zephrane::test
