/*
 * Reads and writes typed values as named XML elements. Each Get reads an element when it is found;
 * otherwise it adds the element with the value the caller already holds and sets `modified`, so a
 * missing setting enters the document as its present value. Each Set overwrites the element or
 * adds it. Doubles and floats are written with six decimals and booleans as "TRUE" or "FALSE".
 * OpenDataDocument loads a data file, starts an empty document when there is none, and moves an
 * unreadable non-empty file aside; TakeMovedAsideFiles hands out and empties the list of those
 * moves under a mutex.
 */
#include "vqxmlcontrol.h"

#include "numtext.h"

#include <ctime>
#include <mutex>
#include <utility>
#include <system_error>

namespace lumetra {

namespace {

// Shared shape of every get: read when found, else create from the present value.
template <typename Read, typename Write>
int GetValue(std::string_view name, XmlDocument& doc, bool& modified, Read read, Write write)
{
    if (doc.FindElem(name)) {
        read(doc.GetData());
    } else {
        // write() is called only when the element is missing, so the caller's present value
        // becomes the stored one.
        doc.AddElem(name, write());
        modified = true;
    }
    // Every Get and Set returns 0; a caller learns that an element was created only through
    // `modified`.
    return 0;
}

int SetValue(std::string_view name, XmlDocument& doc, const std::string& text)
{
    if (doc.FindElem(name))
        doc.SetData(text);
    else
        doc.AddElem(name, text);
    return 0;
}

// Any value other than 1 is written as "FALSE". GetBool reads anything except exactly "TRUE" as 0,
// so "true" or "1" in a file reads as 0.
std::string BoolText(int value) { return value == 1 ? "TRUE" : "FALSE"; }

} // namespace

int CVQXmlControl::EnsureElem(XmlDocument& doc, std::string_view name, bool& modified)
{
    if (!doc.FindElem(name)) {
        doc.AddElem(name);
        modified = true;
    }
    return 0;
}

int CVQXmlControl::EnterRoot(XmlDocument& doc, std::string_view root, bool& modified)
{
    EnsureElem(doc, root, modified);
    doc.IntoElem();
    return 0;
}

int CVQXmlControl::GetInt(int& value, std::string_view name, XmlDocument& doc, bool& modified)
{
    return GetValue(
        name, doc, modified, [&](const std::string& t) { value = ParseLeadingInt(t); },
        [&] { return FormatInt(value); });
}

int CVQXmlControl::SetInt(int value, std::string_view name, XmlDocument& doc)
{
    return SetValue(name, doc, FormatInt(value));
}

int CVQXmlControl::GetDouble(double& value, std::string_view name, XmlDocument& doc, bool& modified)
{
    return GetValue(
        name, doc, modified, [&](const std::string& t) { value = ParseLeadingDouble(t); },
        [&] { return FormatFixed(value, 6); });
}

int CVQXmlControl::SetDouble(double value, std::string_view name, XmlDocument& doc)
{
    return SetValue(name, doc, FormatFixed(value, 6));
}

int CVQXmlControl::GetFloat(float& value, std::string_view name, XmlDocument& doc, bool& modified)
{
    return GetValue(
        name, doc, modified,
        [&](const std::string& t) { value = static_cast<float>(ParseLeadingDouble(t)); },
        [&] { return FormatFixed(value, 6); });
}

int CVQXmlControl::SetFloat(float value, std::string_view name, XmlDocument& doc)
{
    return SetValue(name, doc, FormatFixed(value, 6));
}

int CVQXmlControl::GetULong(unsigned long& value, std::string_view name, XmlDocument& doc, bool& modified)
{
    return GetValue(
        name, doc, modified,
        [&](const std::string& t) { value = static_cast<unsigned long>(ParseLeadingLong(t)); },
        [&] { return std::to_string(value); });
}

int CVQXmlControl::SetULong(unsigned long value, std::string_view name, XmlDocument& doc)
{
    return SetValue(name, doc, std::to_string(value));
}

int CVQXmlControl::GetString(std::string& value, std::string_view name, XmlDocument& doc, bool& modified)
{
    // A missing element is added holding the string already in `value`.
    return GetValue(
        name, doc, modified, [&](const std::string& t) { value = t; }, [&] { return value; });
}

int CVQXmlControl::SetString(const std::string& value, std::string_view name, XmlDocument& doc)
{
    return SetValue(name, doc, value);
}

int CVQXmlControl::GetBool(int& value, std::string_view name, XmlDocument& doc, bool& modified)
{
    return GetValue(
        name, doc, modified, [&](const std::string& t) { value = (t == "TRUE") ? 1 : 0; },
        [&] { return BoolText(value); });
}

int CVQXmlControl::SetBool(int value, std::string_view name, XmlDocument& doc)
{
    return SetValue(name, doc, BoolText(value));
}

namespace {

// Guards g_movedAside between OpenDataDocument's append and TakeMovedAsideFiles' swap.
std::mutex g_movedAsideMutex;
std::vector<MovedAsideFile> g_movedAside;

} // namespace

std::vector<MovedAsideFile> TakeMovedAsideFiles()
{
    std::lock_guard lock(g_movedAsideMutex);
    // Swaps in an empty list, so each moved file is handed out once.
    return std::exchange(g_movedAside, {});
}

void OpenDataDocument(XmlDocument& doc, const std::filesystem::path& file)
{
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked, gives an empty document rather
    // than an error.
    if (!std::filesystem::exists(file, ec)) {
        doc.LoadBuffer({});
        return;
    }
    if (doc.LoadFile(file))
        return;
    // Only a file can be unreadable; a folder in its place stays for the
    // write to report.
    if (!std::filesystem::is_regular_file(file, ec))
        return;
    // An empty file holds nothing worth keeping.
    if (std::filesystem::file_size(file, ec) == 0 && !ec)
        return;
    // The stamp is local time: year, month and day, then hour, minute and second, joined by a
    // dash. A suffix -1, -2, … is added until the name is free, so two failures in the same second
    // keep both files.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::filesystem::path aside = file;
    aside += std::string(".unreadable-") + stamp;
    for (int i = 1; std::filesystem::exists(aside, ec); ++i) {
        aside = file;
        aside += std::string(".unreadable-") + stamp + "-" + std::to_string(i);
    }
    // When the rename fails, the file stays where it is and nothing is recorded.
    std::filesystem::rename(file, aside, ec);
    if (!ec) {
        std::lock_guard lock(g_movedAsideMutex);
        g_movedAside.push_back({file, aside});
    }
}

} // namespace lumetra
