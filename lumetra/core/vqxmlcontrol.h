// Typed values of flat name/value XML files. A get finds the next element of
// that name and reads it, or creates it from the caller's present value and
// raises the modified flag; a set finds or creates the element and writes it.
#pragma once

#include "xmldocument.h"

#include <filesystem>
#include <vector>
#include <string>
#include <string_view>

namespace lumetra {

class CVQXmlControl {
public:
    int EnsureElem(XmlDocument& doc, std::string_view name, bool& modified);
    // Finds or creates the file's root element and enters it.
    int EnterRoot(XmlDocument& doc, std::string_view root, bool& modified);

    int GetInt(int& value, std::string_view name, XmlDocument& doc, bool& modified);
    int SetInt(int value, std::string_view name, XmlDocument& doc);
    int GetDouble(double& value, std::string_view name, XmlDocument& doc, bool& modified);
    int SetDouble(double value, std::string_view name, XmlDocument& doc);
    int GetFloat(float& value, std::string_view name, XmlDocument& doc, bool& modified);
    int SetFloat(float value, std::string_view name, XmlDocument& doc);
    int GetULong(unsigned long& value, std::string_view name, XmlDocument& doc, bool& modified);
    int SetULong(unsigned long value, std::string_view name, XmlDocument& doc);
    int GetString(std::string& value, std::string_view name, XmlDocument& doc, bool& modified);
    int SetString(const std::string& value, std::string_view name, XmlDocument& doc);
    // Bools are held as ints, 1 = true, written "TRUE" / "FALSE".
    int GetBool(int& value, std::string_view name, XmlDocument& doc, bool& modified);
    int SetBool(int value, std::string_view name, XmlDocument& doc);
};

// Opens a data file for the reader/writer pattern: an existing file is
// loaded; one that cannot be parsed is first moved aside (its name then ends
// in ".unreadable-<date>-<time>") so the operator's data is never destroyed
// by the defaults that replace it. A missing file gives an empty document.
void OpenDataDocument(XmlDocument& doc, const std::filesystem::path& file);

// The reader pattern on `file`: open or create, enter `root`, `read(xml,
// doc, modified)`, leave, and save when an element had to be created.
template <typename Read>
void ReadDataFile(const std::filesystem::path& file, std::string_view root, Read read)
{
    XmlDocument doc;
    OpenDataDocument(doc, file);
    CVQXmlControl xml;
    bool modified = false;
    xml.EnterRoot(doc, root, modified);
    read(xml, doc, modified);
    doc.OutOfElem();
    if (modified)
        doc.SaveFile(file);
}

// The writer pattern: open or create, enter `root`, `write(xml, doc)`,
// leave, save; false when the file could not be written.
template <typename Write>
bool WriteDataFile(const std::filesystem::path& file, std::string_view root, Write write)
{
    XmlDocument doc;
    OpenDataDocument(doc, file);
    CVQXmlControl xml;
    bool modified = false;
    xml.EnterRoot(doc, root, modified);
    write(xml, doc);
    doc.OutOfElem();
    return doc.SaveFile(file);
}

// A data file moved aside, so the operator can be told once where the
// original bytes went.
struct MovedAsideFile {
    std::filesystem::path file;
    std::filesystem::path keptAs;
};
// The files moved aside since the last call, oldest first; the list is
// emptied.
std::vector<MovedAsideFile> TakeMovedAsideFiles();

} // namespace lumetra
