#include "service/core/chat_mapping.h"

#include "service/core/codec.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace varnu::service {

using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTitleInstruction =
    "You write titles for conversations. Answer with a title of at most six words that says what the "
    "conversation is about, in the conversation's language. Answer with the title only: no quotes, no "
    "trailing period, no Markdown.";
constexpr std::string_view kPredictionInstruction =
    "You are a Magic 8 Ball. Answer with one short prediction in the spirit of a Magic 8 Ball, such as "
    "\"Signs point to yes.\" or \"Ask again later.\", on one line, and nothing else.";
constexpr std::size_t kTitleMessageChars = 1000;
constexpr std::size_t kTitleTranscriptChars = 6000;
constexpr std::size_t kTitleWords = 6;
constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kPredictionChars = 160;

// Cuts a UTF-8 text to at most size bytes without splitting a character.
std::string cutUtf8(std::string_view text, std::size_t size)
{
    if (text.size() <= size) {
        return std::string(text);
    }
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80) {
        --size;
    }
    return std::string(text.substr(0, size));
}

void replaceAll(std::string &text, std::string_view what, std::string_view with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

std::string withoutThinking(std::string text)
{
    const std::string trimmed = trim(text);
    if (trimmed.rfind("<think>", 0) == 0) {
        const auto end = trimmed.find("</think>");
        return end == std::string::npos ? std::string() : trim(trimmed.substr(end + 8));
    }
    return trimmed;
}

std::string firstLine(const std::string &text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::string line = trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty()) {
            return line;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

std::string collapseBlanks(const std::string &text)
{
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
            blank = false;
        }
        out += c;
    }
    return out;
}

// One line without Markdown marks and quotes around or in it.
std::string plainLine(const std::string &answer)
{
    std::string line = firstLine(withoutThinking(answer));
    // Markdown: headings, emphasis, code and list marks.
    while (!line.empty() && (line.front() == '#' || line.front() == '>' || line.front() == '-' || line.front() == '*')) {
        line = trim(line.substr(1));
    }
    for (std::string_view mark : {"**", "__", "`"}) {
        replaceAll(line, mark, "");
    }
    if (line.size() >= 2 && line.front() == '*' && line.back() == '*') {
        line = line.substr(1, line.size() - 2);
    }
    if (line.size() >= 2 && line.front() == '_' && line.back() == '_') {
        line = line.substr(1, line.size() - 2);
    }
    // Double quotes anywhere; single quotes only around the whole text, so
    // an apostrophe ("Dad's") stays.
    for (std::string_view quote : {"\"", "\u201c", "\u201d", "\u201e", "\u00ab", "\u00bb"}) {
        replaceAll(line, quote, "");
    }
    line = trim(line);
    for (std::string_view quote : {"'", "\u2018", "\u2019"}) {
        if (line.size() >= 2 * quote.size() && line.substr(0, quote.size()) == quote &&
            line.substr(line.size() - quote.size()) == quote) {
            line = trim(line.substr(quote.size(), line.size() - 2 * quote.size()));
        }
    }
    return collapseBlanks(line);
}

json message(std::string_view role, std::string_view content)
{
    return json{{"role", std::string(role)}, {"content", std::string(content)}};
}

// The index of the first turn that fits the budget, counting from the end.
std::size_t firstKept(const std::vector<ChatTurn> &turns, std::size_t budget)
{
    if (turns.empty()) {
        return 0;
    }
    std::size_t first = turns.size() - 1;  // the newest always stays
    std::size_t used = turns.back().content.size();
    while (first > 0 && used + turns[first - 1].content.size() <= budget) {
        --first;
        used += turns[first].content.size();
    }
    // A conversation sent in part starts with a question, not an answer.
    if (first > 0 && first + 1 < turns.size() && turns[first].role == "assistant") {
        ++first;
    }
    return first;
}

} // namespace

Conversation parseConversation(const json &body)
{
    if (!body.is_object()) {
        throw ProtocolError("The body must be a JSON object.");
    }
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) {
        throw ProtocolError("The body needs a \"messages\" array.");
    }
    Conversation conversation;
    if (const auto search = body.find("useSearchTool"); search != body.end()) {
        if (!search->is_boolean()) {
            throw ProtocolError("\"useSearchTool\" must be true or false.");
        }
        conversation.useSearchTool = search->get<bool>();
    }
    std::size_t index = 0;
    for (const json &item : *messages) {
        const std::string where = "Message " + std::to_string(index++) + ": ";
        if (!item.is_object()) {
            throw ProtocolError(where + "each message must be an object with \"role\" and \"markdown\".");
        }
        const auto role = item.find("role");
        const auto markdown = item.find("markdown");
        if (role == item.end() || !role->is_string()) {
            throw ProtocolError(where + "\"role\" must be a text.");
        }
        if (markdown == item.end() || !markdown->is_string()) {
            throw ProtocolError(where + "\"markdown\" must be a text.");
        }
        const std::string &name = role->get_ref<const std::string &>();
        std::string mapped;
        if (name == "user") {
            mapped = "user";
        } else if (name == "model") {
            mapped = "assistant";
        } else if (name == "thinking" || name == "error") {
            continue;  // the program's own placeholders, never the model's input
        } else {
            throw ProtocolError(where + "unknown role \"" + name + "\" (expected \"user\" or \"model\").");
        }
        const std::string &text = markdown->get_ref<const std::string &>();
        if (!conversation.turns.empty() && conversation.turns.back().role == mapped) {
            conversation.turns.back().content += "\n\n" + text;
        } else {
            conversation.turns.push_back(ChatTurn{mapped, text});
        }
    }
    return conversation;
}

std::size_t turnsLeftOut(const std::vector<ChatTurn> &turns, std::size_t budget)
{
    return firstKept(turns, budget);
}

json chatCompletionRequest(const std::vector<ChatTurn> &turns, const CompletionOptions &options)
{
    json messages = json::array();
    if (!options.systemPrompt.empty()) {
        messages.push_back(message("system", options.systemPrompt));
    }
    for (std::size_t i = firstKept(turns, options.conversationBudget); i < turns.size(); ++i) {
        messages.push_back(message(turns[i].role, turns[i].content));
    }
    json request = {{"model", options.model}, {"messages", std::move(messages)}, {"stream", false}};
    if (options.useSearchTool && !options.searchTool.is_null()) {
        request["tools"] = json::array({options.searchTool});
    }
    return request;
}

json titleRequest(const std::vector<ChatTurn> &turns, const std::string &model)
{
    std::string transcript;
    for (const ChatTurn &turn : turns) {
        std::string entry = (turn.role == "user" ? "User: " : "Assistant: ") + cutUtf8(turn.content, kTitleMessageChars);
        if (!transcript.empty() && transcript.size() + entry.size() > kTitleTranscriptChars) {
            break;
        }
        transcript += entry + "\n\n";
    }
    return json{{"model", model},
                {"messages", json::array({message("system", kTitleInstruction),
                                          message("user", "The conversation:\n\n" + transcript + "Its title:")})},
                {"stream", false}};
}

json predictionRequest(const std::string &model)
{
    return json{{"model", model},
                {"messages", json::array({message("system", kPredictionInstruction),
                                          message("user", "Shake the ball and give one prediction.")})},
                {"temperature", 1.0},
                {"stream", false}};
}

json visionRequest(const std::string &prompt, const std::string &png, const std::string &model)
{
    json content = json::array();
    if (!trim(prompt).empty()) {
        content.push_back(json{{"type", "text"}, {"text", prompt}});
    }
    content.push_back(json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base64Encode(png)}}}});
    return json{{"model", model},
                {"messages", json::array({json{{"role", "user"}, {"content", std::move(content)}}})},
                {"stream", false}};
}

std::optional<std::string> completionContent(const json &answer)
{
    if (!answer.is_object()) {
        return std::nullopt;
    }
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
        return std::nullopt;
    }
    const json &first = (*choices)[0];
    const auto messageObject = first.find("message");
    if (messageObject == first.end() || !messageObject->is_object()) {
        return std::nullopt;
    }
    const auto content = messageObject->find("content");
    if (content == messageObject->end()) {
        return std::nullopt;
    }
    std::string text;
    if (content->is_string()) {
        text = content->get<std::string>();
    } else if (content->is_array()) {
        for (const json &part : *content) {
            if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
                text += part["text"].get<std::string>();
            }
        }
    }
    text = withoutThinking(text);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::string cleanTitle(const std::string &text)
{
    std::string line = plainLine(text);
    const std::string lower = asciiLower(line.substr(0, 6));
    if (lower == "title:") {
        line = trim(line.substr(6));
    }
    std::string title;
    std::size_t words = 0;
    std::size_t start = 0;
    while (start < line.size() && words < kTitleWords) {
        auto end = line.find(' ', start);
        if (end == std::string::npos) {
            end = line.size();
        }
        title += (title.empty() ? "" : " ") + line.substr(start, end - start);
        ++words;
        start = end + 1;
    }
    title = cutUtf8(title, kTitleChars);
    // No trailing period, comma, colon, semicolon, dash or ellipsis.
    for (bool changed = true; changed && !title.empty();) {
        changed = false;
        for (std::string_view end : {".", ",", ":", ";", "-", "\u2026", "\u2013", "\u2014", " "}) {
            if (title.size() >= end.size() && title.substr(title.size() - end.size()) == end) {
                title.resize(title.size() - end.size());
                changed = true;
            }
        }
    }
    return title;
}

std::string fallbackTitle(const std::vector<ChatTurn> &turns)
{
    for (const ChatTurn &turn : turns) {
        if (turn.role == "user") {
            const std::string title = cleanTitle(turn.content);
            if (!title.empty()) {
                return title;
            }
        }
    }
    return "New chat";
}

std::string cleanPrediction(const std::string &text)
{
    std::string line = plainLine(text);
    if (line.size() > kPredictionChars) {
        line = cutUtf8(line, kPredictionChars);
        const auto blank = line.rfind(' ');
        if (blank != std::string::npos && blank > kPredictionChars / 2) {
            line.resize(blank);
        }
        line += "\u2026";
    }
    return line;
}

} // namespace varnu::service
