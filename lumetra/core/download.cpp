/*
 * Takes the current waveform from the window to the control card. RunDownload saves it, checks its
 * commands, queries the card's version and status, encodes it, writes it and activates it,
 * returning at the first step that fails. Along the way it fills a DownloadRecord with the wave,
 * its revision text, the card version, the record hash and the stage reached.
 * DownloadCurrentWaveform hands that record to the active production record and resets the button
 * caption after any failure.
 */
#include "download.h"

#include "languagetext.h"
#include "productionrecord.h"
#include "revision.h"

namespace lumetra {

namespace {

std::string Text(std::string_view key)
{
    return LanguageTable::Instance().Text(key);
}

} // namespace

EncodeResult EncodeWaveform(const ProgramData& data, int number, WaveRecord& record)
{
    // `number` indexes both the programs and the correction percents without a check, so it must
    // be a valid waveform index.
    EncodeInputs inputs;
    inputs.dMaxPower = data.waves.dMaxPower;
    inputs.k = data.k;
    inputs.powerMap = data.powerMap;
    inputs.correctPercent = data.corrections.percent[static_cast<size_t>(number)];
    return EncodeRecord(data.waves.programs[static_cast<size_t>(number)], inputs, record);
}

namespace {

DownloadOutcome RunDownload(DownloadContext& context, WindowFields& fields, DownloadRecord& done)
{
    SaveContext& save = context.save;
    CardLink& link = context.link;
    MessageSink& messages = save.messages;

    // The gate shows its own refusal, so nothing more is shown here.
    if (!save.gate.Ask(messages))
        return DownloadOutcome::Refused;
    // What goes to the card must be what was saved: a save that stopped at a
    // check (or appended the missing STOP) stops the download too.
    if (SaveCurrentWaveform(save, fields) != SaveOutcome::Saved)
        return DownloadOutcome::Refused;
    const int number = save.data.waves.iNewWaveNumber;
    const WaveProgram& wave = save.data.waves.programs[static_cast<size_t>(number)];
    if (CheckCommands(wave, fields.dMaxPower, save.data.limits, number).code != kCheckOk)
        return DownloadOutcome::Refused;

    // From here on the card is asked: the production record keeps how far it got.
    done.wave = number;
    // Setting content is what makes DownloadCurrentWaveform record the attempt. Every return above
    // leaves it empty, so those attempts go unrecorded.
    done.content = RevisionText(wave, save.data.waves.dMaxPower,
                                save.data.corrections.percent[static_cast<size_t>(number)]);
    done.stage = "version";
    if (!link.QueryVersion()) {
        messages.Show(Text("DLG_TEXT_COM_8"));
        return DownloadOutcome::NoCard;
    }
    // The version is stored before the wobble test, so a refusal for an old card still records
    // which version answered.
    done.cardVersion = link.state.versionText;
    done.stage = "version";
    // The refusal applies only to a card that is not current when the waveform uses the wobble
    // link. The screen check box is cleared, but the table keeps its value.
    if (!link.state.currentCard && wave.iEnableWobble == 1) {
        messages.Show("控制卡版本低，不支持“关联摆动焊接头”功能，请去掉该选项！");
        context.clearWobbleCheck();
        return DownloadOutcome::OldCardWobble;
    }
    link.Pause(std::chrono::milliseconds(500));
    done.stage = "status";
    // The return value is not tested. The decision rests on the emitting flag this call leaves in
    // link.state.
    link.QueryStatus();
    if (link.state.emitting) {
        messages.Show(Text("DLG_TEXT_COM_9"));
        return DownloadOutcome::Emitting;
    }
    context.setDownloadCaption(Text("DLG_BUTTON_CHANGED_1"));
    link.Pause(std::chrono::milliseconds(50));

    WaveRecord record{};
    done.stage = "encode";
    EncodeResult encoded = EncodeWaveform(save.data, number, record);
    if (encoded.code != kEncodeOk) {
        messages.Show(EncodeMessage(encoded));
        return DownloadOutcome::NotEncoded;
    }
    // The hash is taken before the write, so the production record holds it even when the write
    // fails.
    done.recordSha256 = Sha256Hex(std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
    const int written = link.BlockWrite(number, record);
    // The stage comes from the link, so a failed write records where inside the block write it
    // stopped.
    done.stage = link.blockWriteStage;
    if (written != 0) {
        messages.Show(Text("DLG_TEXT_COM_14"));
        // A positive result means the echo came back but differed; a negative one means the
        // exchange did not complete.
        return written > 0 ? DownloadOutcome::EchoDiffers : DownloadOutcome::WriteFailed;
    }
    // Success is only said once the card has taken the waveform.
    done.stage = "activate";
    if (!link.Activate(number)) {
        messages.Show(Text("DLG_TEXT_COM_37"));
        return DownloadOutcome::NotActivated;
    }
    done.stage = "done";
    context.setDownloadCaption(Text("DLG_BUTTON_CHANGED_2"));
    messages.Show(Text("DLG_TEXT_COM_16"));
    return DownloadOutcome::Activated;
}

} // namespace

std::string_view DownloadOutcomeName(DownloadOutcome o)
{
    // Refused falls through to the empty name. It never reaches the production record, because its
    // returns all come before content is set.
    switch (o) {
    case DownloadOutcome::Activated:
        return outcome::kActivated;
    case DownloadOutcome::NotActivated:
        return outcome::kNotActivated;
    case DownloadOutcome::EchoDiffers:
        return outcome::kEchoDiffers;
    case DownloadOutcome::WriteFailed:
        return outcome::kWriteFailed;
    case DownloadOutcome::NoCard:
        return outcome::kNoCard;
    case DownloadOutcome::OldCardWobble:
        return outcome::kOldCard;
    case DownloadOutcome::Emitting:
        return outcome::kEmitting;
    case DownloadOutcome::NotEncoded:
        return outcome::kNotEncoded;
    case DownloadOutcome::Refused:
        break;
    }
    return {};
}

DownloadOutcome DownloadCurrentWaveform(DownloadContext& context, WindowFields& fields)
{
    DownloadRecord done;
    const DownloadOutcome outcome = RunDownload(context, fields, done);
    if (!done.content.empty()) {
        done.outcome = DownloadOutcomeName(outcome);
        // With no active production record, the attempt is not recorded anywhere.
        if (ProductionRecord* production = ActiveRecord())
            production->RecordDownload(done);
    }
    // No caption may keep saying "downloading" or "done" after a failure.
    if (outcome != DownloadOutcome::Activated)
        context.setDownloadCaption(Text("IDC_DOWN_LOAD_BUTTON"));
    return outcome;
}

} // namespace lumetra
