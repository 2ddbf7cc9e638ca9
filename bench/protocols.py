#!/usr/bin/env python3
"""Writes the request bodies of bench/protocols.sh into DIR: a coding assistant's streaming
turn of about 49 KB in each protocol (chat, Messages, Responses), with the same system prompt,
tools and history, whose last words route it remote."""
import json
import sys

out = sys.argv[1]
system = ("You are a coding assistant. Follow the repository's conventions. " * 250).strip()
tools = [{"name": f"tool_{i}", "description": "Does one thing well. " * 60,
          "schema": {"type": "object", "properties": {"path": {"type": "string"},
                                                      "content": {"type": "string"}},
                     "required": ["path"]}} for i in range(12)]
turns = [("user", "Please look at the module " * 55), ("assistant", "I looked at it. " * 60)] * 6
last = "design a new architecture for the parser"

chat = {"model": "gpt-x", "stream": True,
        "messages": [{"role": "system", "content": system}]
        + [{"role": r, "content": t} for r, t in turns] + [{"role": "user", "content": last}],
        "tools": [{"type": "function", "function": {"name": t["name"], "description": t["description"],
                                                    "parameters": t["schema"]}} for t in tools]}
messages = {"model": "claude-x", "max_tokens": 4096, "stream": True,
            "system": [{"type": "text", "text": system, "cache_control": {"type": "ephemeral"}}],
            "tools": [{"name": t["name"], "description": t["description"], "input_schema": t["schema"]}
                      for t in tools],
            "messages": [{"role": r, "content": [{"type": "text", "text": t}]} for r, t in turns]
            + [{"role": "user", "content": [{"type": "text", "text": last}]}],
            "thinking": {"type": "enabled", "budget_tokens": 2048}}
responses = {"model": "gpt-x", "stream": True, "store": False, "instructions": system,
             "tools": [{"type": "function", "name": t["name"], "description": t["description"],
                        "parameters": t["schema"]} for t in tools],
             "input": [{"role": "developer", "content": "Be brief."}]
             + [{"role": r, "content": [{"type": "input_text" if r == "user" else "output_text",
                                         "text": t}]} for r, t in turns]
             + [{"role": "user", "content": [{"type": "input_text", "text": last}]}]}
for name, body in (("chat", chat), ("messages", messages), ("responses", responses)):
    text = json.dumps(body, separators=(",", ":"))
    with open(f"{out}/{name}.json", "w") as f:
        f.write(text)
    print(f"{name}: {len(text)} bytes")
