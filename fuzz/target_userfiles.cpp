// "User.xml" and "WaveTips.xml" through a program folder.
#include "fuzzsupport.h"
#include "targets.h"

#include "users.h"
#include "wavenotes.h"
#include "textcodec.h"
#include "xmldocument.h"

#include <fstream>
#include <iterator>

namespace fuzz {

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A text survives a save and a load unless it holds a CR (the parser makes
// it a line feed) or bytes that are no UTF-8 (the writer replaces them).
bool KeepsText(const std::string& text)
{
    return text.find('\r') == std::string::npos && lumetra::Utf16ToUtf8(lumetra::Utf8ToUtf16(text)) == text;
}

// Texts are equal unless a save normalised them (a CR becomes a line feed).
void CheckSameUsers(const lumetra::UserTable& a, const lumetra::UserTable& b)
{
    FUZZ_CHECK(a.count == b.count);
    for (int i = 0; i < a.Count(); ++i) {
        const lumetra::UserRecord& u = a.users[static_cast<std::size_t>(i)];
        const lumetra::UserRecord& v = b.users[static_cast<std::size_t>(i)];
        FUZZ_CHECK(u.level == v.level);
        FUZZ_CHECK(u.userId == v.userId || !KeepsText(u.userId));
        FUZZ_CHECK(u.password == v.password || !KeepsText(u.password));
    }
}

void CheckSameNotes(const lumetra::WaveNotes& a, const lumetra::WaveNotes& b)
{
    for (std::size_t n = 0; n < a.note.size(); ++n)
        FUZZ_CHECK(a.note[n] == b.note[n] || !KeepsText(a.note[n]));
}

} // namespace

// A flags byte (bit 0: "User.xml" present, bit 1: "WaveTips.xml"), then the
// two files' bytes separated by NUL.
int UserFiles(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const int present = in.Byte();
    std::string_view rest = in.Rest();
    const std::size_t nul = rest.find('\0');
    const std::string_view parts[2] = {rest.substr(0, nul),
                                       nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1)};

    // The reader hashes the two default passwords each time; the cost of a
    // hash changes nothing of what is read.
    static const fs::path folder = [] {
        lumetra::SetPasswordHashCostForTesting(1, 8192);
        return ScratchFolder() / "users";
    }();
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path files[2] = {lumetra::UserFilePath(folder), lumetra::NotesFilePath(folder)};
    for (int i = 0; i < 2; ++i)
        if (present & (1 << i))
            std::ofstream(files[i], std::ios::binary).write(parts[i].data(), static_cast<std::streamsize>(parts[i].size()));

    lumetra::UserTable users;
    lumetra::ReadUserFile(folder, users);
    FUZZ_CHECK(users.count >= 0 && users.count <= lumetra::kUserSlots && users.Count() == users.count);
    for (int i = 0; i < users.Count(); ++i) {
        const int level = users.users[static_cast<std::size_t>(i)].level;
        const lumetra::LevelEnabling enabling = lumetra::EnablingForLevel(level);
        if (level < 0 || level > 4)
            FUZZ_CHECK(lumetra::LevelNameKey(level).empty());
        (void)enabling;
    }
    lumetra::WaveNotes notes;
    lumetra::ReadNotesFile(folder, notes);

    // Both files exist now and can be read; a second read changes nothing.
    const std::string userText = ReadFile(files[0]), notesText = ReadFile(files[1]);
    for (const fs::path& file : files) {
        lumetra::XmlDocument doc;
        FUZZ_CHECK(doc.LoadFile(file));
    }
    lumetra::UserTable usersAgain;
    lumetra::ReadUserFile(folder, usersAgain);
    lumetra::WaveNotes notesAgain;
    lumetra::ReadNotesFile(folder, notesAgain);
    FUZZ_CHECK(ReadFile(files[0]) == userText && ReadFile(files[1]) == notesText);
    CheckSameUsers(users, usersAgain);
    CheckSameNotes(notes, notesAgain);

    // Written and read back, the same users and notes.
    FUZZ_CHECK(lumetra::WriteUserFile(folder, users));
    FUZZ_CHECK(lumetra::WriteNotesFile(folder, notes));
    lumetra::UserTable usersSaved;
    lumetra::ReadUserFile(folder, usersSaved);
    lumetra::WaveNotes notesSaved;
    lumetra::ReadNotesFile(folder, notesSaved);
    CheckSameUsers(users, usersSaved);
    CheckSameNotes(notes, notesSaved);
    return 0;
}

} // namespace fuzz
