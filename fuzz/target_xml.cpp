// The XML document with its current position and the typed accessor on top.
#include "fuzzsupport.h"
#include "targets.h"

#include "numtext.h"
#include "textcodec.h"
#include "vqxmlcontrol.h"
#include "xmldocument.h"

#include <pugixml.hpp>

#include <cmath>
#include <vector>

namespace fuzz {

namespace {

// Texts an element keeps through a save and a load: the parser turns CR LF
// and lone CRs into LF, the writer replaces bytes that are no UTF-8, and a
// text made only of blanks may be dropped.
bool KeepsText(const std::string& text)
{
    if (text.find('\r') != std::string::npos || lumetra::Utf16ToUtf8(lumetra::Utf8ToUtf16(text)) != text)
        return false;
    return text.find_first_not_of(" \t\n") != std::string::npos;
}

} // namespace

int Xml(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    lumetra::XmlDocument doc;
    const bool loaded = doc.LoadBuffer(bytes);
    const std::string text = doc.ToString();
    if (!loaded) {
        // A failed load leaves an empty document.
        FUZZ_CHECK(text.empty());
        FUZZ_CHECK(!doc.FindElem("Datas") && !doc.IntoElem() && doc.GetData().empty());
        return 0;
    }
    // The saved text loads again; from then on it saves to the same text
    // (the first load turns CRs that a file held as "&#13;" into line feeds,
    // since a save writes them as they are).
    lumetra::XmlDocument again;
    FUZZ_CHECK(again.LoadBuffer(text));
    const std::string second = again.ToString();
    lumetra::XmlDocument third;
    FUZZ_CHECK(third.LoadBuffer(second));
    FUZZ_CHECK(third.ToString() == second);

    // The root's children in order, as a reader asks for them.
    pugi::xml_document tree;
    tree.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
    pugi::xml_node root = tree.document_element();
    if (!root)
        return 0;
    std::vector<std::string> names;
    for (pugi::xml_node child = root.first_child(); child && names.size() < 64; child = child.next_sibling())
        if (child.type() == pugi::node_element)
            names.emplace_back(child.name());

    lumetra::CVQXmlControl xml;
    bool modified = false;
    xml.EnterRoot(doc, root.name(), modified);
    FUZZ_CHECK(!modified);
    std::vector<std::string> texts;
    for (const std::string& name : names) {
        std::string value;
        xml.GetString(value, name, doc, modified);
        FUZZ_CHECK(!modified);
        texts.push_back(value);
    }
    // Each value read as every type: numbers are finite, bools 0 or 1.
    doc.ResetPos();
    xml.EnterRoot(doc, root.name(), modified);
    for (std::size_t i = 0; i < names.size(); ++i) {
        double d = 0;
        xml.GetDouble(d, names[i], doc, modified);
        FUZZ_CHECK(!modified && std::isfinite(d));
        FUZZ_CHECK(d == lumetra::ParseLeadingDouble(texts[i]));
    }
    doc.ResetPos();
    xml.EnterRoot(doc, root.name(), modified);
    for (const std::string& name : names) {
        int b = 7;
        xml.GetBool(b, name, doc, modified);
        FUZZ_CHECK(!modified && (b == 0 || b == 1));
    }

    // Written by the setters into a new document, the values read back equal.
    lumetra::XmlDocument built;
    xml.EnterRoot(built, "Datas", modified);
    FUZZ_CHECK(modified);
    for (std::size_t i = 0; i < names.size(); ++i) {
        xml.SetString(texts[i], names[i], built);
        xml.SetDouble(lumetra::ParseLeadingDouble(texts[i]), names[i] + "D", built);
    }
    built.OutOfElem();
    lumetra::XmlDocument reread;
    FUZZ_CHECK(reread.LoadBuffer(built.ToString()));
    modified = false;
    xml.EnterRoot(reread, "Datas", modified);
    FUZZ_CHECK(!modified);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string value = "unset";
        xml.GetString(value, names[i], reread, modified);
        FUZZ_CHECK(!modified);
        if (KeepsText(texts[i]))
            FUZZ_CHECK(value == texts[i]);
        double d = -1;
        xml.GetDouble(d, names[i] + "D", reread, modified);
        FUZZ_CHECK(!modified);
        FUZZ_CHECK(d == lumetra::ParseLeadingDouble(lumetra::FormatFixed(lumetra::ParseLeadingDouble(texts[i]), 6)));
    }
    return 0;
}

} // namespace fuzz
