// Streams one chat completion through the proxy with the official openai client and prints
// what arrived as one JSON line: the joined content, the chunk count and the usage.
import OpenAI from "openai";

const [baseURL, model] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "sk-test", maxRetries: 0, timeout: 20000 });
const stream = await client.chat.completions.create({
  model,
  stream: true,
  messages: [{ role: "user", content: "hello there" }],
});
let content = "";
let chunks = 0;
let usage = null;
for await (const chunk of stream) {
  chunks += 1;
  content += chunk.choices[0]?.delta?.content ?? "";
  if (chunk.usage) usage = chunk.usage;
}
const plain = await client.chat.completions.create({
  model,
  messages: [{ role: "user", content: "hello there" }],
});
console.log(JSON.stringify({ content, chunks, usage, plain: plain.choices[0].message.content }));
