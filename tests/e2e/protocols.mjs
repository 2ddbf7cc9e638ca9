// Drives the endpoints coding assistants use besides chat, with the official clients they are
// built on: @anthropic-ai/sdk (create, a beta stream, count tokens) and openai (responses
// create and stream, completions with a suffix, embeddings). Prints what each call observed as
// one JSON line. Arguments: the server's root URL, the model, the user's words.
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";

const [root, model, words] = process.argv.slice(2);
const anthropic = new Anthropic({ baseURL: root, apiKey: "sk-ant-test", maxRetries: 0, timeout: 20000 });
const openai = new OpenAI({ baseURL: `${root}/v1`, apiKey: "sk-test", maxRetries: 0, timeout: 20000 });
const out = {};

// A coding assistant's turn: a cached system prompt, a tool, the user's words.
{
  const system = [{ type: "text", text: "You are a coding assistant.", cache_control: { type: "ephemeral" } }];
  const tools = [{
    name: "bash",
    description: "Run a shell command",
    input_schema: { type: "object", properties: { command: { type: "string" } }, required: ["command"] },
  }];
  const messages = [{ role: "user", content: [{ type: "text", text: words }] }];
  const created = await anthropic.messages.create({ model, max_tokens: 256, system, tools, messages });
  out.messages = { text: created.content[0].text, usage: created.usage };

  const stream = anthropic.beta.messages.stream({
    model, max_tokens: 256, system, tools, messages, betas: ["interleaved-thinking-2025-05-14"],
  });
  let text = "";
  stream.on("text", (delta) => { text += delta; });
  const final = await stream.finalMessage();
  out.messagesStream = { text, usage: final.usage };

  const counted = await anthropic.messages.countTokens({ model, system, tools, messages });
  out.countTokens = counted.input_tokens;
}

// The Responses API as its assistants send it: not stored, instructions as a developer item.
{
  const input = [
    { role: "developer", content: "Be brief." },
    { role: "user", content: [{ type: "input_text", text: words }] },
  ];
  const created = await openai.responses.create({ model, store: false, input });
  out.responses = { text: created.output_text, usage: created.usage };

  const stream = await openai.responses.create({ model, store: false, stream: true, input: words });
  let deltas = "";
  let usage = null;
  for await (const event of stream) {
    if (event.type === "response.output_text.delta") deltas += event.delta;
    if (event.type === "response.completed") usage = event.response.usage;
  }
  out.responsesStream = { deltas, usage };
}

// Editor autocompletion and code indexing.
{
  const completion = await openai.completions.create({
    model, prompt: "def add(a, b):", suffix: "\n\nprint(add(1, 2))", max_tokens: 16,
  });
  out.completion = completion.choices[0].text;
  const embedded = await openai.embeddings.create({ model, input: ["def add(a, b):"], encoding_format: "float" });
  out.embedding = embedded.data[0].embedding;
}

console.log(JSON.stringify(out));
