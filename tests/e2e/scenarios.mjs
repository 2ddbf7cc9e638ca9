// Drives one chat-completions endpoint the way real applications do, with the official openai
// client and the ai SDK's OpenAI chat model, and prints what each scenario observed as one
// JSON line. The test runs it once against a fake model server and once through the proxy to
// an identical fake, and compares what both fakes received and what both runs observed.
import OpenAI from "openai";
import { generateObject, generateText, stepCountIs, streamText, tool } from "ai";
import { createOpenAI } from "@ai-sdk/openai";
import { z } from "zod";

const [baseURL, model] = process.argv.slice(2);
const client = new OpenAI({
  baseURL,
  apiKey: "sk-test",
  organization: "org-test",
  project: "proj-test",
  defaultHeaders: { "OpenAI-Beta": "e2e=v1" },
  defaultQuery: { "api-version": "2024-10-01" },
  maxRetries: 0,
  timeout: 20000,
});
const out = {};

// An agent loop: the assistant's tool call goes back with `content: null` beside it.
{
  const tools = [{
    type: "function",
    function: {
      name: "get_weather",
      description: "Weather for a city",
      strict: true,
      parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"],
                    additionalProperties: false },
    },
  }];
  const messages = [{ role: "user", content: "What is the weather in Paris?" }];
  const first = await client.chat.completions.create({ model, messages, tools });
  const call = first.choices[0].message;
  messages.push(call);
  messages.push({ role: "tool", tool_call_id: call.tool_calls[0].id, content: "sunny" });
  const second = await client.chat.completions.create({ model, messages, tools });
  out.toolLoop = { call: call.tool_calls[0].function.name, answer: second.choices[0].message.content };
}

// A tool with neither description nor parameters, as coding CLIs declare some.
{
  const r = await client.chat.completions.create({
    model, messages: [{ role: "user", content: "ping the server" }],
    tools: [{ type: "function", function: { name: "ping" } }], tool_choice: "auto",
  });
  out.bareTool = r.choices[0].message.tool_calls[0].function.name;
}

// A reasoning model's request with a developer message; its request id as the SDK reads it.
{
  const r = await client.chat.completions.create({
    model: "o3-mini", reasoning_effort: "low", max_completion_tokens: 200, stop: "END",
    messages: [{ role: "developer", content: "Answer tersely." }, { role: "user", content: "hello there" }],
  });
  out.developer = r.choices[0].message.content;
  out.requestId = r._request_id;
}

// Structured output whose schema lists `reasoning` before `answer`.
{
  const r = await client.chat.completions.create({
    model, temperature: 0.123456789, top_p: 1,
    messages: [{ role: "user", content: "What is six times seven?" }],
    response_format: {
      type: "json_schema",
      json_schema: {
        name: "answer", strict: true,
        schema: { type: "object", properties: { reasoning: { type: "string" }, answer: { type: "string" } },
                  required: ["reasoning", "answer"], additionalProperties: false },
      },
    },
  });
  out.structured = JSON.parse(r.choices[0].message.content);
}

// A stream without stream_options, read with the common `choices[0].delta` loop.
{
  const stream = await client.chat.completions.create({
    model, stream: true, messages: [{ role: "user", content: "hello there" }],
  });
  let content = "";
  let chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    content += chunk.choices[0].delta.content ?? "";
  }
  out.stream = { content, chunks };
}

// A 429 that asks for a pause: the SDK waits as told before its one retry.
{
  const patient = new OpenAI({ baseURL, apiKey: "sk-test", maxRetries: 1, timeout: 20000 });
  const started = Date.now();
  const r = await patient.chat.completions.create({
    model, messages: [{ role: "user", content: "rate limited please" }],
  });
  out.retry = { answer: r.choices[0].message.content, waitedAtLeast2s: Date.now() - started >= 1900 };
}

// The ai SDK: a multi-step tool call, an object, and a stream.
{
  const provider = createOpenAI({ baseURL, apiKey: "sk-test" });
  const steps = await generateText({
    model: provider.chat(model),
    prompt: "What is the weather in Paris?",
    tools: {
      get_weather: tool({
        description: "Weather for a city",
        inputSchema: z.object({ city: z.string() }),
        execute: async ({ city }) => `sunny in ${city}`,
      }),
    },
    stopWhen: stepCountIs(3),
  });
  out.aiTools = { text: steps.text, steps: steps.steps.length };
  const object = await generateObject({
    model: provider.chat(model),
    schema: z.object({ reasoning: z.string(), answer: z.string() }),
    prompt: "What is six times seven?",
  });
  out.aiObject = object.object;
  const streamed = streamText({ model: provider.chat(model), prompt: "hello there" });
  let text = "";
  for await (const part of streamed.textStream) text += part;
  out.aiStream = { text, usage: (await streamed.usage).inputTokens ?? null };
}

console.log(JSON.stringify(out));
