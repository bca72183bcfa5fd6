#pragma once
// An error that ends a connection or the process: a one-line message plus an optional
// chain of causes (outermost first). Module error enums convert into it at the boundary.
#include <memory>
#include <string>
#include <utility>

namespace zephrane {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // The process-level report: "Error: msg" and, when there are causes, a blank line,
    // "Caused by:" and one indented line per cause. Ends with a line feed.
    std::string report() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

}  // namespace zephrane
