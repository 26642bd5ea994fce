/*
 * Saves the editor's current waveform and records the save. SaveCurrentWaveform puts the window's
 * values into the selected program and runs the command checks, the frequency check and the
 * final-STOP check. It then writes the power corrections, the settings and the waveform file, in
 * that order. Only after all three are written does it write the revision, change and production
 * records. FieldsFromWave and CommitFields copy values between the window and the stored program.
 */
#include "wavesave.h"

#include "changerecord.h"
#include "languagetext.h"
#include "numtext.h"
#include "productionrecord.h"
#include "programfolder.h"
#include "revision.h"
#include "wavedatafiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lumetra {

namespace {

std::string Text(const char* key)
{
    return LanguageTable::Instance().Text(key);
}

// "%f" of a value that may be infinite (a list that takes no time).
std::string SixDecimals(double v)
{
    // A list that takes no time gives an infinite value, and it is written as "inf" or "-inf"
    // instead of a formatted number.
    return std::isfinite(v) ? FormatFixed(v, 6) : (v > 0 ? "inf" : "-inf");
}

// The explanation appended to DLG_TEXT_COM_21, from the numbers as shown.
std::string ExplanationText(int languageType, const std::string& w, const std::string& f)
{
    // Language 0 gets the Chinese text and language 1 the English one. Any other language gets
    // only the pulse-width number.
    if (languageType == 0)
        return "  脉宽为：" + w + "s" + "   频率为它的倒数  即频率为：" + f + "Hz" + "  频率可设置范围为：0 至 " + f + "Hz";
    if (languageType == 1)
        return "  The pulse width is：" + w + "s" + "   The frequency is its reciprocal, which is the frequency：" + f +
               "Hz" + "  The frequency can be set within the range of 0 to " + f + "Hz";
    return w;
}

std::string RowItem(const WaveCommand& row, int index)
{
    // Row numbers in the record count from 1, so row 0 is written as ";1-".
    std::string item = ";" + std::to_string(index + 1) + "-";
    switch (ParseCommand(row.strCommand)) {
    case Command::Stop:
        return item + "STOP";
    case Command::Spt:
    case Command::Spr:
    case Command::Goto:
    case Command::Loop:
        return item + row.strCommand + "-" + FormatFixed(row.dParameterOne, 2) + "-" +
               FormatFixed(row.dParameterTwo, 2);
    case Command::Wait:
    case Command::Out:
    case Command::In:
        return item + row.strCommand + "-" + FormatFixed(row.dParameterOne, 2);
    case Command::None:
        return item;
    case Command::Unknown:
        break;
    }
    // A command the editor does not know is recorded as it stands.
    return item + row.strCommand;
}

void CommitFields(WaveTable& table, const WindowFields& f)
{
    WaveProgram& w = table.programs[static_cast<size_t>(f.currentWave)];
    // The program's own number is set from the selected waveform. Max power and single-point time
    // belong to the whole table, not to this program.
    w.iWaveFormNumber = f.currentWave;
    w.dForeQunecy = f.dForeQunecy;
    w.dUpTime = f.dUpTime;
    w.dStableTime = f.dStableTime;
    w.dDownTime = f.dDownTime;
    w.dEnergy = f.dEnergy;
    w.dCwCycle = f.dCwCycle;
    w.dCwDuty = f.dCwDuty;
    w.iEnableCwFreq = f.cwFrequencyOn ? 1 : 0;
    w.iEnableWobble = f.wobbleLinked ? 1 : 0;
    w.iWobbleNo = f.wobbleNo;
    w.iPulseorLevel = f.iPulseorLevel;
    w.iCWorQCW = f.iCWorQCW;
    table.dMaxPower = f.dMaxPower;
    table.iMarkPointShootTime = f.singlePointTime;
}

} // namespace

WindowFields FieldsFromWave(const ProgramData& data, int wave)
{
    const WaveProgram& w = data.waves.programs[static_cast<size_t>(wave)];
    WindowFields f;
    f.currentWave = wave;
    f.dForeQunecy = w.dForeQunecy;
    f.dUpTime = w.dUpTime;
    f.dStableTime = w.dStableTime;
    f.dDownTime = w.dDownTime;
    f.dMaxPower = data.waves.dMaxPower;
    f.dEnergy = w.dEnergy;
    f.dCwCycle = w.dCwCycle;
    f.dCwDuty = w.dCwDuty;
    f.correction = data.corrections.percent[static_cast<size_t>(wave)];
    // The table stores the single-point time as a double, and the window takes it truncated to an
    // int.
    f.singlePointTime = static_cast<int>(data.waves.iMarkPointShootTime);
    f.iCWorQCW = w.iCWorQCW;
    f.iPulseorLevel = w.iPulseorLevel;
    f.cwFrequencyOn = w.iEnableCwFreq == 1;
    f.wobbleLinked = w.iEnableWobble == 1;
    f.wobbleNo = w.iWobbleNo;
    return f;
}

CommandCheck CheckCommands(const WaveProgram& wave, double maxPower, const PowerLimitTable& limits, int number)
{
    CommandCheck check;
    double previous = 0;
    bool samePower = false;
    // Stops at the first failing row. For each row, a bad jump is checked first, then SPT power
    // above the maximum, then an SPR rate of zero. Only the jump result names the row.
    for (int r = 0; r < wave.RowCount(); ++r) {
        const WaveCommand& row = wave.rows[static_cast<size_t>(r)];
        Command c = ParseCommand(row.strCommand);
        // A file, or rows deleted since, may leave a jump into the record's
        // header or past its end.
        if ((c == Command::Goto || c == Command::Loop) && !IsJumpTargetValid(wave, row.dParameterTwo)) {
            check.code = kCheckJumpTarget;
            check.row = r;
            return check;
        }
        if (c == Command::Spt && row.dParameterTwo > maxPower) {
            check.code = kCheckSptAboveMax;
            return check;
        }
        if (c == Command::Spr && row.dParameterOne == 0) {
            check.code = kCheckSprRateZero;
            return check;
        }
        if (c == Command::Spt || c == Command::Spr) {
            // Only a warning: the rows after it may still hold a reason to
            // refuse the save.
            if (row.dParameterTwo == previous)
                samePower = true;
            previous = row.dParameterTwo;
            // The peak counts only SPT and SPR powers. WAIT powers and jump lines are left out.
            check.peakPower = std::max(check.peakPower, previous);
        }
    }
    // The limit test runs only once every row has passed, and it outranks the same-power warning.
    if (!limits.Allows(number, check.peakPower))
        check.code = kCheckPeakOutsideLimit;
    else if (samePower)
        check.code = kCheckSamePower;
    return check;
}

std::string FrequencyExplanation(int languageType, double pulseWidthS, double frequencyHz)
{
    return ExplanationText(languageType, SixDecimals(pulseWidthS), SixDecimals(frequencyHz));
}

std::string FrequencyExplanation(int languageType, const PreviewNumbers& preview)
{
    // The preview holds the pulse width in ms, and it is divided by 1000 for the explanation,
    // which speaks of seconds. A value that cannot be computed is written as PreviewNumberText
    // gives it.
    return ExplanationText(
        languageType, PreviewNumberText(preview.pulseWidthMs / 1000, preview.pulseWidthComputable, 6),
        PreviewNumberText(preview.frequencyLimitHz, preview.frequencyLimit == FrequencyLimit::Value, 6));
}

std::vector<std::string> RevisionRecord(const LocalTime& now, const WaveTable& table, int number, double peakPower,
                                        const PreviewNumbers& preview)
{
    const WaveProgram& w = table.programs[static_cast<size_t>(number)];
    std::vector<std::string> record;
    // The record's layout is fixed: 0 date, 1 number, 2 peak, 3 content, 4 max power, 5 energy, 6
    // pulse width, 7 frequency. ChangeLogLine depends on positions 4 and 5.
    record.push_back(RevisionDateText(now));
    record.push_back("波形号=" + std::to_string(number));
    record.push_back("峰值功率=" + FormatFixed(peakPower, 1));
    std::string content = w.iCWorQCW == 1 ? "波形内容=QCW" : "波形内容=CW";
    for (int r = 0; r < w.RowCount(); ++r)
        content += RowItem(w.rows[static_cast<size_t>(r)], r);
    record.push_back(content);
    record.push_back("最大功率=" + FormatFixed(table.dMaxPower, 2));
    record.push_back("能量=" + PreviewNumberText(w.dEnergy, preview.energyComputable, 2));
    record.push_back("脉宽=" + PreviewNumberText(preview.pulseWidthMs, preview.pulseWidthComputable, 2));
    std::string frequency = "0";
    // QCW records its frequency. CW records its cycle when CW frequency is on, and "0" otherwise.
    if (w.iCWorQCW == 1)
        frequency = FormatFixed(w.dForeQunecy, 2);
    else if (w.iEnableCwFreq == 1)
        frequency = FormatFixed(w.dCwCycle, 2);
    record.push_back("频率=" + frequency);
    return record;
}

std::string ChangeLogLine(const std::vector<std::string>& record)
{
    std::string line;
    for (const std::string& text : record)
        line += text;
    // Max power and energy are appended again, each after ";". A record holding
    // "a","b","c","d","M","E" gives "abcdM E" with ";M;E" added at the end.
    if (record.size() >= 6)
        line += ";" + record[4] + ";" + record[5];
    return line;
}

void WriteLogOffRecord(const LocalClock& clock, const std::string& userName)
{
    CLog changeLog(clock);
    changeLog.OpenDailyText("WaveChange");
    changeLog.WriteLine("注销用户: " + userName);
    changeLog.Close();
    RecordLoginEvent(outcome::kLoggedOff, userName);
}

SaveOutcome SaveCurrentWaveform(SaveContext& context, WindowFields& fields)
{
    ProgramData& data = context.data;
    // Selecting the waveform also makes it the table's current one. A number outside 0 … 31
    // refuses the save before anything changes.
    if (!data.waves.SelectWave(fields.currentWave))
        return SaveOutcome::Refused;
    const int number = fields.currentWave;
    WaveProgram& wave = data.waves.programs[static_cast<size_t>(number)];

    // The preview pass: pulse width, frequency limit and energy are current.
    PreviewNumbers preview = ComputePreviewNumbers(wave);
    // The energy is stored before the first question, so it stays updated even when the save is
    // then refused.
    wave.dEnergy = preview.energyJ;
    fields.dEnergy = preview.energyJ;

    if (!context.gate.Ask(context.messages))
        return SaveOutcome::Refused;

    CommandCheck check = CheckCommands(wave, fields.dMaxPower, data.limits, number);
    switch (check.code) {
    case kCheckSptAboveMax:
        context.messages.Show(Text("DLG_TEXT_COM_17"));
        return SaveOutcome::Refused;
    case kCheckSprRateZero:
        context.messages.Show(Text("DLG_TEXT_COM_18"));
        return SaveOutcome::Refused;
    case kCheckPeakOutsideLimit:
        context.messages.Show(Text("DLG_TEXT_COM_20"));
        return SaveOutcome::Refused;
    case kCheckJumpTarget:
        context.messages.Show(FillText(Text("DLG_TEXT_COM_40"),
                                       {FormatInt(check.row + 1LL), FormatInt(wave.RowCount())}));
        return SaveOutcome::Refused;
    case kCheckSamePower:
        // Said once the waveform is saved: its text says it was.
        break;
    default:
        break;
    }

    // A limit that is no number shows no frequency to be safe.
    if (fields.iCWorQCW == 1 && !FrequencyAllowed(preview, fields.dForeQunecy)) {
        context.messages.Show(Text("DLG_TEXT_COM_21") + FrequencyExplanation(context.languageType, preview));
        return SaveOutcome::Refused;
    }

    const double oldMaxPower = data.waves.dMaxPower;
    // The old maximum is taken first, for the production record. From here the window's values are
    // in memory even if the STOP question below ends the save.
    CommitFields(data.waves, fields);

    int rows = wave.RowCount();
    // An empty list, or one that does not end in STOP, gets a STOP appended once the operator
    // agrees. Nothing is written on this path, and the result is StopAppended, not Saved.
    if (rows == 0 || wave.rows[static_cast<size_t>(rows - 1)].strCommand != "STOP") {
        context.messages.Show(Text("DLG_TEXT_COM_22"));
        if (!context.gate.Ask(context.messages))
            return SaveOutcome::Refused;
        if (AppendRow(wave) == kRowListFull) {
            context.messages.Show(Text("DLG_TEXT_COM_28"));
            return SaveOutcome::Refused;
        }
        return SaveOutcome::StopAppended;
    }

    double& correction = data.corrections.percent[static_cast<size_t>(number)];
    // A correction of 0 or less only brings a message. The save goes on with it.
    if (correction <= 0)
        context.messages.Show(Text("DLG_TEXT_COM_23"));
    const double oldCorrection = correction;
    std::vector<ValueChange> correctionChange;
    AddChange(correctionChange, "CorrectNumber" + FormatInt(number), correction, fields.correction);
    correction = fields.correction;
    const std::filesystem::path folder = ProgramFolder();
    // A file that did not reach the disk is never reported as saved: no
    // caption, no revision record, and a download stops here.
    auto notWritten = [&](const std::filesystem::path& file) {
        context.setSaveCaption(Text("IDC_SAVE_BUTTON"));
        context.messages.Show(FillText(Text("DLG_TEXT_COM_38"), {file.string()}));
        return SaveOutcome::NotWritten;
    };
    // The files are written in order: corrections, then settings, then the waveform. The first
    // failure stops the save, and the caption goes back to the save button's text.
    if (!data.corrections.Save(folder))
        return notWritten(folder / "PowerCorrect.xml");

    context.setSaveCaption(Text("DLG_BUTTON_CHANGED_3"));
    if (WriteSettings(folder, data.waves) != 0)
        return notWritten(SettingsFilePath(folder));
    if (WriteWaveform(folder, data.waves, number) != 0)
        return notWritten(WaveFilePath(folder, number));
    context.setSaveCaption(Text("DLG_BUTTON_CHANGED_4"));

    LocalTime now = context.clock();
    // The peak comes from CheckCommands and the preview from the pass above, so the record shows
    // the numbers that were checked.
    std::vector<std::string> record = RevisionRecord(now, data.waves, number, check.peakPower, preview);
    context.modificationLog.WriteCsvRowWithHeader(record, {"修订日期", "修订后的波形"});
    WriteChangeRecord(context.modificationLog, context.clock,
                      ChangeRecord(now, context.user, "功率校正", correctionChange));
    CLog snapshot(context.clock);
    snapshot.WriteSnapshot("WaveLog", number, record);

    CLog changeLog(context.clock);
    changeLog.OpenDailyText("WaveChange");
    changeLog.WriteLine(ChangeLogLine(record));
    changeLog.Close();

    // The production record: the waveform as saved, and what the save
    // changed beside it.
    RecordSettingChange("Datas.xml dMaxPower", FormatFixed(oldMaxPower, 6), FormatFixed(data.waves.dMaxPower, 6));
    RecordSettingChange("PowerCorrect.xml CorrectNumber" + FormatInt(number), FormatFixed(oldCorrection, 6),
                        FormatFixed(correction, 6));
    if (ProductionRecord* production = ActiveRecord())
        production->RecordSave(number, RevisionText(wave, data.waves.dMaxPower, correction));
    context.saved();
    // The same-power warning comes only after a successful save, because its text says the
    // waveform was saved.
    if (check.code == kCheckSamePower)
        context.messages.Show(Text("DLG_TEXT_COM_19"));
    return SaveOutcome::Saved;
}

} // namespace lumetra
