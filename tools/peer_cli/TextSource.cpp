#include "tools/peer_cli/TextSource.h"

#include <boost/filesystem/fstream.hpp>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kv::peercli {

struct TextSource::State {
    std::unique_ptr<std::istream> file;  // empty for standard input
    std::mutex mutex;
    std::string text;
    bool ended = false;
};

namespace {

void readAll(const std::shared_ptr<TextSource::State>& state) {
    std::istream& in = state->file ? *state->file : std::cin;
    // Line by line, so that text typed or piped in slowly is shown as each line arrives. The
    // bytes are kept exactly: a last line without a newline gets none.
    std::string line;
    while (std::getline(in, line)) {
        if (!in.eof()) line += '\n';
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->text += line;
    }
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->ended = true;
}

}  // namespace

TextSource::TextSource(const std::string& file) : state(std::make_shared<State>()) {
    if (file != "-") {
        auto stream = std::make_unique<boost::filesystem::ifstream>(boost::filesystem::path(file),
                                                                    std::ios::binary);
        if (!*stream) throw std::runtime_error("cannot read the text file: " + file);
        state->file = std::move(stream);
    }
    std::thread(readAll, state).detach();
}

TextSource::~TextSource() = default;

std::string TextSource::take() {
    const std::lock_guard<std::mutex> lock(state->mutex);
    std::string text;
    text.swap(state->text);
    return text;
}

bool TextSource::atEnd() {
    const std::lock_guard<std::mutex> lock(state->mutex);
    return state->ended && state->text.empty();
}

}  // namespace kv::peercli
