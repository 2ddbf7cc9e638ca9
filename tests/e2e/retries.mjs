// What the official clients do with an upstream's retry advice and with the endpoints the proxy
// does not route: @anthropic-ai/sdk and openai obeying `x-should-retry` both ways (the server
// says which case with the request's `x-scenario`), a Messages batch and a file upload. Prints
// what each call observed as one JSON line. Arguments: the server's root URL, the model.
import Anthropic from "@anthropic-ai/sdk";
import OpenAI, { toFile } from "openai";

const [root, model] = process.argv.slice(2);
const anthropic = new Anthropic({ baseURL: root, apiKey: "sk-ant-test", maxRetries: 2, timeout: 20000 });
const openai = new OpenAI({ baseURL: `${root}/v1`, apiKey: "sk-test", maxRetries: 2, timeout: 20000 });
const out = {};

async function outcome(call) {
  try {
    const r = await call();
    return { ok: true, id: r.id ?? null };
  } catch (e) {
    return { ok: false, status: e.status ?? null, type: e.error?.error?.type ?? e.error?.type ?? null };
  }
}

const messages = [{ role: "user", content: "hi" }];
for (const scenario of ["overloaded-no-retry", "server-error-no-retry", "bad-request-retry"]) {
  const headers = { "x-scenario": scenario };
  out[`messages ${scenario}`] = await outcome(() =>
    anthropic.messages.create({ model, max_tokens: 8, messages }, { headers }));
  out[`chat ${scenario}`] = await outcome(() =>
    openai.chat.completions.create({ model, messages }, { headers }));
  out[`messagesStream ${scenario}`] = await outcome(async () => {
    const stream = anthropic.messages.stream({ model, max_tokens: 8, messages }, { headers });
    return await stream.finalMessage();
  });
}

const batch = await anthropic.messages.batches.create({
  requests: [{ custom_id: "a", params: { model, max_tokens: 8, messages } }],
});
out.batch = { id: batch.id, type: batch.type, status: batch.processing_status };
const fetched = await anthropic.messages.batches.retrieve(batch.id);
out.batchRetrieved = fetched.id;

const file = await openai.files.create({
  file: await toFile(Buffer.from('{"custom_id":"a"}\n'), "batch.jsonl"),
  purpose: "batch",
});
out.file = { id: file.id, bytes: file.bytes, filename: file.filename };

console.log(JSON.stringify(out));
