/*
 * Carries out the clipboard actions over a connected client. clip_set sends text as a text/plain
 * ClipboardSend, clip_set_files turns paths into a transfer through files_to_send and sends it,
 * and clip_wait blocks on next_clipboard_change and prints what arrived. Printing goes through
 * show_clipboard_change, which writes text to standard output or saves received files into a
 * directory and lists their paths, as JSON with the json flag. A copied file list is reported by
 * its files when they follow within FILES_AFTER_LIST.
 */
#include "client/tool/clipboard_actions.h"

#include "client/session/clipboard.h"
#include "client/tool/output.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string_view>

namespace zephrane::client {

std::expected<void, Error> clip_set(Client& client, const std::string& text) {
    protocol::ClipboardSend send;
    send.mime_type = "text/plain";
    // The string's bytes are copied as they are; no encoding or terminator is added.
    send.data.assign(text.begin(), text.end());
    return client.connection().send(std::move(send));
}

std::expected<void, Error> clip_set_files(Client& client, const std::vector<std::string>& names) {
    auto files = files_to_send(std::vector<std::filesystem::path>(names.begin(), names.end()));
    if (!files) {
        return std::unexpected(files.error());
    }
    // Counted before the move on the next line, after which files may no longer hold the list.
    const std::size_t count = files->files.size();
    if (auto sent = client.connection().send(std::move(*files)); !sent) {
        return sent;
    }
    std::cout << fmt::format("Sent {} file(s) to the clipboard\n", count);
    return {};
}

namespace {

// Prints a clipboard change: text as it is (then a line feed), files as the paths saved.
std::expected<void, Error> show_clipboard_change(const ClipboardChange& change, const std::string& dir, bool json) {
    if (const auto* text = std::get_if<protocol::ClipboardData>(&change)) {
        const std::string content(text->data.begin(), text->data.end());
        std::cout << (json ? fmt::format("{{\"text\":{}}}", json_string(content)) : content) << "\n";
        return {};
    }
    // Anything that is not ClipboardData is read as a file transfer; std::get throws
    // bad_variant_access if the change holds another alternative.
    auto saved = save_received_files(std::get<protocol::FileTransferData>(change), dir);
    if (!saved) {
        return std::unexpected(Error("saving the clipboard files failed", saved.error()));
    }
    // Refused names go to standard error, so they do not mix with the JSON or path lines on
    // standard output.
    for (const auto& name : saved->refused) {
        std::cerr << "zephrane-client: not saving a file with the unusable name " << json_string(name) << "\n";
    }
    std::vector<std::string> paths;
    for (const auto& path : saved->written) {
        paths.push_back(path.string());
    }
    if (json) {
        std::string list;
        for (const auto& path : paths) {
            // A comma goes before every entry but the first: for paths a and b this builds
            // "a","b".
            list += (list.empty() ? "" : ",") + json_string(path);
        }
        std::cout << "{\"files\":[" << list << "]}\n";
    } else {
        for (const auto& path : paths) {
            std::cout << "Saved " << path << "\n";
        }
    }
    return {};
}

// How long the files of a copied file list may take after the list's text: the server
// reads them on its next poll, 500 ms later.
constexpr auto FILES_AFTER_LIST = std::chrono::seconds(3);

}  // namespace

std::expected<void, Error> clip_wait(Client& client, double seconds, const std::string& dir, bool json) {
    // Fractional seconds keep millisecond precision: 2.5 becomes 2500 ms, while 0.0004 truncates
    // to 0 ms.
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
    auto change = next_clipboard_change(client, limit);
    if (!change) {
        return std::unexpected(Error("clip-wait failed", change.error()));
    }
    // A file copy arrives as its list's text and then the files: report the files.
    const auto* text = std::get_if<protocol::ClipboardData>(&*change);
    // The view reads the received bytes as characters without copying them.
    if (text != nullptr && is_file_list_text(std::string_view(reinterpret_cast<const char*>(text->data.data()),
                                                              text->data.size()))) {
        // If the files fail to come in time, or something else arrives, the second change is
        // dropped and the list's text is printed instead.
        auto files = next_clipboard_change(client, FILES_AFTER_LIST);
        if (files && std::holds_alternative<protocol::FileTransferData>(*files)) {
            return show_clipboard_change(*files, dir, json);
        }
    }
    return show_clipboard_change(*change, dir, json);
}

}  // namespace zephrane::client
