#pragma once

// The head of an HTTP request as the loopback listener of the browser
// sign-in reads it. The reader takes bytes as they arrive and keeps only
// what it needs: the request line (method, target, the target's path and
// its decoded query parameters). Header lines are counted against their
// limit and skipped; a body is never read. Any byte sequence is safe input.
//
// Plain C++ without Qt, so that the fuzz target builds it on its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct LoopbackRequest
{
    std::string method;
    std::string target;
    // The target without its query ("/", "/done", "*").
    std::string path;
    // The query's parameters in order, names and values URL-decoded
    // ("+" is a blank).
    std::vector<std::pair<std::string, std::string>> query;

    // The value of the parameter (the last one when it is repeated), or
    // none when the query does not carry it.
    std::optional<std::string> queryValue(std::string_view name) const;
    // "<method> <path>": the request without its query.
    std::string description() const;
};

class LoopbackRequestReader
{
public:
    // A request line, or the header block, longer than this is refused.
    static constexpr std::size_t maxRequestLine = 16 * 1024;
    static constexpr std::size_t maxHeaderBlock = 16 * 1024;

    // Other limits are for tests and the fuzzer, which reach them sooner.
    explicit LoopbackRequestReader(std::size_t requestLineLimit = maxRequestLine,
                                   std::size_t headerBlockLimit = maxHeaderBlock)
        : _requestLineLimit(requestLineLimit), _headerBlockLimit(headerBlockLimit)
    {
    }

    enum class Status { NeedMore, Complete, Bad };

    // Takes the next bytes of the connection. Once the head is complete
    // or found bad, further bytes are ignored.
    Status feed(std::string_view bytes);

    Status status() const { return _status; }
    // Valid once the status is Complete.
    const LoopbackRequest &request() const { return _request; }
    // Why the head was refused, once the status is Bad.
    const std::string &error() const { return _error; }

private:
    enum class Phase { RequestLine, Headers };

    void _process();
    bool _parseRequestLine(std::string_view line);
    bool _methodMayStillBeValid() const;
    void _fail(std::string why);

    std::size_t _requestLineLimit;
    std::size_t _headerBlockLimit;
    Status _status = Status::NeedMore;
    Phase _phase = Phase::RequestLine;
    std::string _pending;
    std::size_t _skippedBytes = 0;
    std::size_t _headerBytes = 0;
    LoopbackRequest _request;
    std::string _error;
};

// Decodes a query component: "%XY" becomes that byte and "+" a blank; a
// "%" not followed by two hex digits stays as it is.
std::string decodeQueryComponent(std::string_view text);
