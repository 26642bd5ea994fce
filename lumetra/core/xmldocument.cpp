#include "xmldocument.h"

#include "atomicfile.h"

#include <sstream>

namespace lumetra {

namespace {

// An element's text of blanks only is a value like any other ("  " must read
// back as "  "); blanks between elements stay layout. Comments and
// processing instructions of a hand-edited file are kept, so a save writes
// them back instead of joining the texts around them.
constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_comments | pugi::parse_pi;

bool IsText(const pugi::xml_node& n)
{
    return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

} // namespace

XmlDocument::XmlDocument()
{
    ResetPos();
}

void XmlDocument::Clear()
{
    doc_.reset();
    ResetPos();
}

void XmlDocument::ResetPos()
{
    parent_ = doc_;
    current_ = pugi::xml_node();
}

bool XmlDocument::LoadFile(const std::filesystem::path& file)
{
    Clear();
    pugi::xml_parse_result r = doc_.load_file(file.c_str(), kParseOptions, pugi::encoding_auto);
    if (!r) {
        Clear();
        return false;
    }
    ResetPos();
    return true;
}

bool XmlDocument::LoadBuffer(std::string_view bytes)
{
    Clear();
    pugi::xml_parse_result r =
        doc_.load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_auto);
    if (!r) {
        Clear();
        return false;
    }
    ResetPos();
    return true;
}

std::string XmlDocument::ToString() const
{
    std::ostringstream out;
    doc_.save(out, "\t", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

bool XmlDocument::SaveFile(const std::filesystem::path& file) const
{
    return WriteFileAtomically(file, ToString());
}

bool XmlDocument::FindElem(std::string_view name)
{
    if (!parent_)
        return false;
    pugi::xml_node n = current_ ? current_.next_sibling() : parent_.first_child();
    for (; n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && name == n.name()) {
            current_ = n;
            return true;
        }
    }
    return false;
}

void XmlDocument::AddElem(std::string_view name, std::string_view text)
{
    std::string n(name);
    pugi::xml_node e = current_ ? parent_.insert_child_after(n.c_str(), current_)
                                : parent_.append_child(n.c_str());
    if (!e)
        return;
    current_ = e;
    // An empty text adds no text node, so a root added empty stays a clean parent.
    if (!text.empty())
        SetData(text);
}

bool XmlDocument::RemoveElem()
{
    if (!current_)
        return false;
    pugi::xml_node before = current_.previous_sibling();
    // The blanks that indented it go with it.
    if (before && before.type() == pugi::node_pcdata && std::string_view(before.value()).find_first_not_of(" \t\r\n") == std::string_view::npos) {
        pugi::xml_node blank = before;
        before = before.previous_sibling();
        parent_.remove_child(blank);
    }
    parent_.remove_child(current_);
    current_ = before;
    return true;
}

bool XmlDocument::IntoElem()
{
    if (!current_)
        return false;
    parent_ = current_;
    current_ = pugi::xml_node();
    return true;
}

bool XmlDocument::OutOfElem()
{
    if (!parent_ || parent_ == doc_)
        return false;
    current_ = parent_;
    parent_ = parent_.parent();
    return true;
}

std::string XmlDocument::GetData() const
{
    if (!current_)
        return {};
    // All of the element's text: "10<!-- ms -->0" is 100, as the file says.
    std::string text;
    for (pugi::xml_node n = current_.first_child(); n; n = n.next_sibling())
        if (IsText(n))
            text += n.value();
    return text;
}

bool XmlDocument::SetData(std::string_view text)
{
    if (!current_)
        return false;
    // The value becomes the element's one text; comments stay where they were.
    for (pugi::xml_node n = current_.first_child(); n;) {
        const pugi::xml_node next = n.next_sibling();
        if (IsText(n))
            current_.remove_child(n);
        n = next;
    }
    pugi::xml_node data = current_.prepend_child(pugi::node_pcdata);
    return data && data.set_value(std::string(text).c_str());
}

} // namespace lumetra
