#include "host/network/loopback_request.h"

#include "common/hex_digit.h"

#include <algorithm>

namespace {

// RFC 9110 token characters, which a method consists of.
bool isTokenChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool isVisible(unsigned char c)
{
    return c >= 0x21 && c <= 0x7E;
}

bool isVersion(std::string_view version)
{
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' && version[5] <= '9' &&
        version[6] == '.' && version[7] >= '0' && version[7] <= '9';
}

} // namespace

std::string decodeQueryComponent(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            decoded.push_back(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

std::optional<std::string> LoopbackRequest::queryValue(std::string_view name) const
{
    std::optional<std::string> value;
    for (const auto &[key, found] : query) {
        if (key == name) {
            value = found;
        }
    }
    return value;
}

std::string LoopbackRequest::description() const
{
    return method + ' ' + path;
}

LoopbackRequestReader::Status LoopbackRequestReader::feed(std::string_view bytes)
{
    while (_status == Status::NeedMore && !bytes.empty()) {
        // Never hold more than one line past its limit: take the bytes in
        // pieces that fit and look for line ends after each.
        const std::size_t limit = (_phase == Phase::RequestLine ? _requestLineLimit : _headerBlockLimit) + 2;
        const std::size_t room = limit > _pending.size() ? limit - _pending.size() : 0;
        const std::size_t take = std::min(room == 0 ? std::size_t(1) : room, bytes.size());
        _pending.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        _process();
    }
    return _status;
}

void LoopbackRequestReader::_process()
{
    while (_status == Status::NeedMore) {
        const std::size_t end = _pending.find('\n');
        if (end == std::string::npos) {
            // Refuse an unfinished line as soon as it can no longer fit. A
            // line's length leaves out its CR LF (or bare LF); a header line
            // counts with two bytes for its end. A lone CR may still become
            // the empty line that ends the head.
            std::size_t started = _pending.size();
            if (started > 0 && _pending.back() == '\r') {
                --started;
            }
            if (_phase == Phase::RequestLine && started > _requestLineLimit) {
                _fail("request line too long");
            } else if (_phase == Phase::RequestLine && !_methodMayStillBeValid()) {
                // Bytes that cannot begin a request (a TLS handshake, binary
                // noise) are refused without waiting for a line end.
                _fail("malformed method");
            } else if (_phase == Phase::Headers && started > 0 && _headerBytes + started + 2 > _headerBlockLimit) {
                _fail("header block too long");
            }
            return;
        }
        std::string_view line(_pending.data(), end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (_phase == Phase::RequestLine) {
            if (line.size() > _requestLineLimit) {
                _fail("request line too long");
                return;
            }
            if (line.empty()) {
                // Empty lines before the request line are skipped, within
                // the same budget.
                _skippedBytes += end + 1;
                if (_skippedBytes > _requestLineLimit) {
                    _fail("request line too long");
                    return;
                }
            } else {
                if (!_parseRequestLine(line)) {
                    return;
                }
                _phase = Phase::Headers;
            }
        } else {
            if (line.empty()) {
                _status = Status::Complete;
                _pending.clear();
                _pending.shrink_to_fit();
                return;
            }
            _headerBytes += line.size() + 2;
            if (_headerBytes > _headerBlockLimit) {
                _fail("header block too long");
                return;
            }
        }
        _pending.erase(0, end + 1);
    }
}

bool LoopbackRequestReader::_methodMayStillBeValid() const
{
    // CRs alone may still become an empty line before the request line.
    if (_pending.find_first_not_of('\r') == std::string::npos) {
        return true;
    }
    const std::string_view method = std::string_view(_pending).substr(0, _pending.find(' '));
    return std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(c); });
}

bool LoopbackRequestReader::_parseRequestLine(std::string_view line)
{
    // method SP request-target SP HTTP-version, single blanks only.
    const std::size_t firstSpace = line.find(' ');
    const std::size_t lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
        _fail("malformed request line");
        return false;
    }
    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(c); })) {
        _fail("malformed method");
        return false;
    }
    if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) { return isVisible(c); })) {
        _fail("malformed request target");
        return false;
    }
    if (!isVersion(version)) {
        _fail("malformed HTTP version");
        return false;
    }

    // The path and the query of an origin-form ("/path?query") or
    // absolute-form ("http://host/path?query") target; "*" has neither.
    std::string_view rest = target;
    if (rest.front() != '/' && rest != "*") {
        const std::size_t scheme = rest.find("://");
        if (scheme == std::string_view::npos || scheme == 0) {
            _fail("malformed request target");
            return false;
        }
        rest.remove_prefix(scheme + 3);
        const std::size_t pathStart = rest.find_first_of("/?");
        rest = pathStart == std::string_view::npos ? std::string_view("/") : rest.substr(pathStart);
    }
    const std::size_t fragment = rest.find('#');
    if (fragment != std::string_view::npos) {
        rest = rest.substr(0, fragment);
    }
    const std::size_t question = rest.find('?');
    std::string_view path = rest.substr(0, question);
    _request.method = std::string(method);
    _request.target = std::string(target);
    _request.path = path.empty() ? std::string("/") : std::string(path);
    if (question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            if (!pair.empty()) {
                const std::size_t equals = pair.find('=');
                const std::string_view name = pair.substr(0, equals);
                const std::string_view value =
                    equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
                _request.query.emplace_back(decodeQueryComponent(name), decodeQueryComponent(value));
            }
            if (amp == std::string_view::npos) {
                break;
            }
            query.remove_prefix(amp + 1);
        }
    }
    return true;
}

void LoopbackRequestReader::_fail(std::string why)
{
    _status = Status::Bad;
    _error = std::move(why);
    _pending.clear();
    _pending.shrink_to_fit();
}
