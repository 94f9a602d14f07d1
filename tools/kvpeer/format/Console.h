#pragma once
// KvPeer's one way to its console: its lines on standard output, its messages on standard error
// (made safe for a terminal, after "KvPeer: "), and the care for a status line that the run
// draws at the bottom of a terminal. Every line KvPeer prints goes through a Console; only
// KvPeer's main makes the one on its standard streams.

#include <ostream>
#include <string>

namespace kv::kvpeer {

// A line drawn at the bottom of a terminal without a line end, which text must erase first.
class StatusLine {
  public:
    virtual ~StatusLine() = default;
    virtual bool statusShown() const noexcept = 0;
    // What erases the line drawn last (empty when none is drawn). It counts as erased from then
    // on.
    virtual std::string statusEraser() = 0;
};

class Console {
  public:
    Console(std::ostream& output, std::ostream& errors) : out(output), err(errors) {}
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Text on standard output as it is, after erasing the status line.
    void print(const std::string& text);
    // A message of KvPeer's own on standard error: "KvPeer: MESSAGE", the message made safe for a
    // terminal, and a line end.
    void say(const std::string& message);
    // "KvPeer: warning: MESSAGE": the run goes on, and this says what it will lose.
    void warn(const std::string& message);
    // A line already made safe, on standard error; on a line of its own when a status line is
    // shown.
    void errorLine(const std::string& line);

  private:
    friend class StatusOnConsole;

    std::ostream& out;
    std::ostream& err;
    StatusLine* status = nullptr;
};

// For as long as it lives, `console` minds `status` (see Console::print and errorLine).
class StatusOnConsole {
  public:
    StatusOnConsole(Console& on, StatusLine& status) : console(on) { console.status = &status; }
    ~StatusOnConsole() { console.status = nullptr; }
    StatusOnConsole(const StatusOnConsole&) = delete;
    StatusOnConsole& operator=(const StatusOnConsole&) = delete;

  private:
    Console& console;
};

}  // namespace kv::kvpeer
