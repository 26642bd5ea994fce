/*
 * Stores a waveform entry in four steps that depend on each other. It checks the number and the
 * entry, then puts the program in the table and its data file, undoing the table change if the
 * write fails. It then leaves the revision traces and finally writes the note and the power limit.
 * Each of those two steps is recorded with its old and new values in one change record.
 * ReadSavedWaveform loads a waveform's data file into a reset program and leaves it unchanged when
 * the file cannot be loaded.
 */
#include "wavestore.h"

#include "changerecord.h"
#include "inifile.h"
#include "numtext.h"
#include "productionrecord.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "revision.h"
#include "wavedatafiles.h"
#include "wavesave.h"
#include "xmldocument.h"

namespace lumetra {

namespace {

// Builds a settings key such as Key("L", 3) = "L3".
std::string Key(const char* prefix, int number)
{
    return prefix + std::to_string(number);
}

} // namespace

bool ReadSavedWaveform(const std::filesystem::path& programFolder, int number, WaveProgram& wave)
{
    XmlDocument doc;
    // The number is checked before it builds a path, and Reset comes only after a good load, so a
    // failed read leaves `wave` as it was.
    if (number < 0 || number >= kWaveCount || !doc.LoadFile(WaveFilePath(programFolder, number)))
        return false;
    wave.Reset();
    bool modified = false;
    // The modified flag is discarded: reading never rewrites the file.
    ReadWaveformDocument(doc, wave, modified);
    return true;
}

StoreResult StoreWaveEntry(StoreContext& context, const WaveEntry& entry)
{
    StoreResult result;
    ProgramData& data = context.data;
    const int number = entry.number;
    if (number < 0 || number >= kWaveCount) {
        result.outcome = StoreOutcome::Refused;
        return result;
    }
    // The check's preview energy and peak power are used again for the table and the revision
    // record.
    const StoreCheck check = CheckStorable(entry, data.waves.dMaxPower, context.languageType);
    if (check.where != StoreCheck::kNone) {
        result.outcome = StoreOutcome::Refused;
        result.message = check.message;
        return result;
    }

    const std::filesystem::path folder = ProgramFolder();
    WaveProgram& wave = data.waves.programs[static_cast<size_t>(number)];
    // A copy of the old program, put back if the data file cannot be written, so the table keeps
    // what the disk holds and no log is touched.
    const WaveProgram before = wave;
    wave = entry.program;
    // As a save sets them.
    wave.iWaveFormNumber = number;
    wave.dEnergy = check.preview.energyJ;
    if (WriteWaveform(folder, data.waves, number) != 0) {
        wave = before;
        result.outcome = StoreOutcome::NotWritten;
        result.file = WaveFilePath(folder, number);
        return result;
    }

    // One timestamp serves the revision record and the change record at the end.
    const LocalTime now = context.clock();
    std::vector<std::string> record = RevisionRecord(now, data.waves, number, check.peakPower, check.preview);
    context.modificationLog.WriteCsvRowWithHeader(record, {"修订日期", "修订后的波形"});
    CLog snapshot(context.clock);
    snapshot.WriteSnapshot("WaveLog", number, record);
    CLog changeLog(context.clock);
    changeLog.OpenDailyText("WaveChange");
    changeLog.WriteLine(ChangeLogLine(record));
    changeLog.Close();
    // The production record is only told when one is active.
    if (ProductionRecord* production = ActiveRecord())
        production->RecordSave(
            number, RevisionText(wave, data.waves.dMaxPower, data.corrections.percent[static_cast<size_t>(number)]));

    // The note and the limit that came with it, each recorded with what it
    // replaced.
    std::vector<ValueChange> changes;
    // A reference into the notes, so the assignment below changes the shared notes directly and a
    // failed file write must put the old text back.
    std::string& note = context.notes.note[static_cast<size_t>(number)];
    if (note != entry.note) {
        changes.push_back({"strWaveTipDatas" + std::to_string(number), note, entry.note});
        const std::string oldNote = note;
        note = entry.note;
        if (!WriteNotesFile(folder, context.notes)) {
            note = oldNote;
            result.outcome = StoreOutcome::NotWritten;
            result.file = NotesFilePath(folder);
        }
    }
    PowerLimitTable& limits = data.limits;
    // Enabled is stored as an int and compared with 1, so any other value counts as disabled
    // against the entry's bool.
    const bool wasEnabled = limits.Enabled(number) == 1;
    // After a failed notes write the outcome is already NotWritten, so the limit is then left
    // alone.
    if (result.outcome == StoreOutcome::Stored &&
        (wasEnabled != entry.limitEnabled || limits.Lower(number) != entry.limitLower ||
         limits.Upper(number) != entry.limitUpper)) {
        IniChanges change;
        change.SetInt("PowerLimit", Key("E", number), entry.limitEnabled ? 1 : 0);
        change.SetInt("PowerLimit", Key("L", number), entry.limitLower);
        change.SetInt("PowerLimit", Key("H", number), entry.limitUpper);
        // WriteValues returns 0 on failure; the table's limits then stay unchanged.
        if (CReadWriteOperate().WriteValues(change) == 0) {
            result.outcome = StoreOutcome::NotWritten;
            result.file = CReadWriteOperate::SettingsFile();
        } else {
            // The old values are read before the table is updated below, so each change names what
            // it replaced.
            changes.push_back({"PowerLimit/" + Key("E", number), FormatInt(limits.Enabled(number)),
                               entry.limitEnabled ? "1" : "0"});
            changes.push_back({"PowerLimit/" + Key("L", number), FormatInt(limits.Lower(number)),
                               FormatInt(entry.limitLower)});
            changes.push_back({"PowerLimit/" + Key("H", number), FormatInt(limits.Upper(number)),
                               FormatInt(entry.limitUpper)});
            limits.Enabled(number) = entry.limitEnabled ? 1 : 0;
            limits.Lower(number) = entry.limitLower;
            limits.Upper(number) = entry.limitUpper;
        }
    }
    // Reached on every path past the data-file write, including one with an empty change list or a
    // NotWritten outcome.
    WriteChangeRecord(context.modificationLog, context.clock, ChangeRecord(now, context.user, context.what, changes));
    return result;
}

} // namespace lumetra
