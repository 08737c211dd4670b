// Decodes FIT files with the format owner's decoder and prints one JSON object per file:
// { file, integrity, lengthMatches, errors, messages }. Times stay FIT seconds; developer fields
// are keyed by their field names. Exit status 1 when any file fails to decode cleanly.
import { readFileSync } from "node:fs";
import { Decoder, Stream } from "@garmin/fitsdk";

let failed = false;
const results = [];
for (const file of process.argv.slice(2)) {
    const bytes = readFileSync(file);
    const decoder = new Decoder(Stream.fromBuffer(bytes));
    const result = { file, isFIT: decoder.isFIT(), integrity: decoder.checkIntegrity() };
    // The header's data size, the data and the CRC cover the whole file: nothing trails it.
    const dataSize = bytes.length >= 8 ? bytes.readUInt32LE(4) : -1;
    result.lengthMatches = bytes.length === bytes[0] + dataSize + 2;
    const { messages, errors } = decoder.read({ convertDateTimesToDates: false });
    result.errors = errors.map((e) => String(e && e.message ? e.message : e));
    const names = {};
    for (const d of messages.fieldDescriptionMesgs ?? []) names[d.key] = d.fieldName;
    for (const list of Object.values(messages)) {
        for (const m of list) {
            if (!m.developerFields) continue;
            const named = {};
            for (const [key, value] of Object.entries(m.developerFields)) named[names[key] ?? key] = value;
            m.developerFields = named;
        }
    }
    result.messages = messages;
    if (!result.isFIT || !result.integrity || !result.lengthMatches || result.errors.length) failed = true;
    results.push(result);
}
process.stdout.write(JSON.stringify(results));
// exitCode, not exit(): a pipe takes the output asynchronously.
process.exitCode = failed ? 1 : 0;
