// qx ls and qx tree: one line per element, or the JSON array scripts read:
// [{"path": "a/b", "type": "storage" | "stream", "size": N}, ...], the root
// itself not listed.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "tools/qx/commands.h"
#include "tools/qx/elements.h"
#include "tools/qx/text.h"

namespace qxtool {

namespace {

nlohmann::ordered_json AsJson(const Element& element) {
    // ordered_json keeps the keys in this order, where plain json would sort them by name.
    return {{"path", DisplayPath(element.path)},
            {"type", element.kind == Kind::storage ? "storage" : "stream"},
            {"size", element.size}};
}

void PrintJson(const std::vector<Element>& elements) {
    // Made an array explicitly: a default value is null, so a storage with no children would print
    // null instead of [].
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Element& element : elements) array.push_back(AsJson(element));
    // Bytes that are not valid UTF-8 become the replacement character; the default handler would
    // throw and lose the whole listing.
    const std::string text =
        array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

char KindLetter(const Element& element) {
    return element.kind == Kind::storage ? 'd' : 'f';
}

}  // namespace

void CommandLs(const Options& options) {
    CompoundSession session = CompoundSession::Open(options.file, Access::read, options.choice);
    const std::u16string storage = InnerPath(options.inner);
    Expect(session.FileSystem(), storage, Kind::storage);
    const std::vector<Element> children = Children(session.FileSystem(), storage);
    if (options.json) return PrintJson(children);
    // The cast gives %llu the exact type it needs, whatever integer type the size has.
    for (const Element& child : children)
        std::printf("%c %12llu %s %s\n", KindLetter(child),
                    static_cast<unsigned long long>(child.size),
                    FormatFileTime(child.modified).c_str(), Utf8(child.name).c_str());
}

// Text lines go out as the walk reaches each element, so a walk that fails midway leaves the
// earlier lines printed. JSON is collected first and written whole, so a failed walk prints no
// half array.
void CommandTree(const Options& options) {
    CompoundSession session = CompoundSession::Open(options.file, Access::read, options.choice);
    std::vector<Element> elements;
    Walk(session.FileSystem(), u"", [&](const Element& element) {
        if (options.json)
            elements.push_back(element);
        else
            std::printf("%c %12llu %s\n", KindLetter(element),
                        static_cast<unsigned long long>(element.size),
                        DisplayPath(element.path).c_str());
    });
    if (options.json) PrintJson(elements);
}

}  // namespace qxtool
