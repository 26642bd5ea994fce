// An XML document with a current position: a current element (possibly none)
// inside a current parent. Searches run forward from the current element, so
// a reader that asks for its values in the file's order finds each one after
// the one before it.
#pragma once

#include <pugixml.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace lumetra {

class XmlDocument {
public:
    XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Parse a whole file or buffer. On failure the document is empty. An
    // element's text made only of blanks is kept as its text.
    bool LoadFile(const std::filesystem::path& file);
    bool LoadBuffer(std::string_view bytes);

    // UTF-8 text, no XML declaration unless the loaded document had one.
    std::string ToString() const;
    // Replaces the file in one step (temporary file, then rename).
    bool SaveFile(const std::filesystem::path& file) const;

    // Next sibling element of exactly that name after the current element (or
    // from the parent's first child when there is none); it becomes current.
    bool FindElem(std::string_view name);
    // A new element after the current one (or the parent's last child).
    void AddElem(std::string_view name, std::string_view text = {});
    // Removes the current element; the search goes on after the node that
    // stood before it.
    bool RemoveElem();
    bool IntoElem();
    bool OutOfElem();
    // The element's value is all of its text (text and CDATA children, in
    // order), also where a comment or a processing instruction splits it;
    // a set writes it as one text in their place.
    std::string GetData() const;
    bool SetData(std::string_view text);
    void ResetPos();

private:
    void Clear();

    pugi::xml_document doc_;
    pugi::xml_node parent_;
    pugi::xml_node current_;
};

} // namespace lumetra
