/*
 * Fills a new web project from a table of files compiled into the program. seed_web_starter walks
 * the table in order: it skips paths that are taken, opens or makes the parent folder, then
 * creates the file only if it is still absent. Each file stands alone, so a failure part way
 * leaves the earlier files in place and the later ones are still tried. No record of past seeding
 * is kept; what is on disk decides, and a second call therefore fills only the gaps.
 */
#include "projects/design_seed.h"

#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "core/project_files/no_follow_files.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::projects {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::design_seed";

// clang-format off
constexpr std::array<StarterFile, 8> kStarter = {{
    {"package.json", R"starter({
  "name": "web-app",
  "private": true,
  "version": "0.1.0",
  "type": "module",
  "scripts": {
    "dev": "vite",
    "build": "tsc --noEmit && vite build",
    "preview": "vite preview"
  },
  "dependencies": {
    "react": "19.2.5",
    "react-dom": "19.2.5",
    "class-variance-authority": "0.7.1",
    "clsx": "2.1.1",
    "tailwind-merge": "3.0.2",
    "lucide-react": "0.547.0"
  },
  "devDependencies": {
    "@types/react": "19.0.0",
    "@types/react-dom": "19.0.0",
    "@vitejs/plugin-react": "6.0.1",
    "@tailwindcss/vite": "4.2.4",
    "tailwindcss": "4.2.4",
    "typescript": "5.7.2",
    "vite": "8.0.16"
  }
}
)starter"},
    {"vite.config.ts", R"starter(import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Tailwind CSS 4 ships as a Vite plugin (CSS-first configuration, no PostCSS
// plugin). The design tokens live in src/index.css.
export default defineConfig({
  plugins: [react(), tailwindcss()],
});
)starter"},
    {"index.html", R"starter(<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Web App</title>
  </head>
  <body>
    <div id="root"></div>
    <script type="module" src="/src/main.tsx"></script>
  </body>
</html>
)starter"},
    {"src/main.tsx", R"starter(import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import App from "./App";
import "./index.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
)starter"},
    {"src/App.tsx", R"starter(export default function App() {
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <header className="flex h-14 shrink-0 items-center border-b px-4 font-semibold">
        Web App
      </header>
      <div className="flex flex-1 overflow-hidden">
        <aside className="w-56 shrink-0 border-r p-3">
          <nav className="flex flex-col gap-0.5 text-sm">
            <a className="rounded-md px-3 py-2 text-muted-foreground hover:bg-muted" href="#">
              Home
            </a>
            <a className="rounded-md px-3 py-2 text-muted-foreground hover:bg-muted" href="#">
              Settings
            </a>
          </nav>
        </aside>
        <main className="flex-1 overflow-auto p-8">
          <h1 className="text-2xl font-semibold tracking-tight">Welcome</h1>
          <p className="mt-2 max-w-prose text-muted-foreground">
            This project starts with Tailwind, shadcn config, and a base theme.
            <br />
            Edit src/App.tsx to begin.
          </p>
          <button type="button" className="mt-6 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground shadow-xs hover:opacity-90">
            Get started
          </button>
        </main>
      </div>
    </div>
  );
}
)starter"},
    {"src/index.css", R"starter(@import "tailwindcss";

@theme {
  /* Design floor marker. Do not remove it: the Designer identity gate reads it
     to tell a seeded neutral floor from a hand-authored theme. Every value
     below may be re-themed freely; this line is the one token that is not a
     design decision. */
  --quillbark-design-floor: seeded;

  /* Colours: neutral scale, light by default; dark values are in the
     media block below. */
  --color-background: oklch(1 0 0);
  --color-foreground: oklch(0.21 0.01 286);
  --color-primary: oklch(0.21 0.01 286);
  --color-primary-foreground: oklch(0.98 0 0);
  --color-muted: oklch(0.96 0.01 286);
  --color-muted-foreground: oklch(0.55 0.01 286);
  --color-border: oklch(0.92 0.01 286);
  --color-ring: oklch(0.21 0.01 286);

  /* Corner radius used by controls and cards. */
  --radius: 0.5rem;

  /* Fonts: seeded to system stacks so the project renders before the
     Designer picks a pairing. */
  --font-sans: ui-sans-serif, system-ui, -apple-system, sans-serif;
  --font-serif: ui-serif, Georgia, Cambria, serif;
  --font-mono: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;

  /* Shadows: a four-step elevation ladder, low-alpha and hue-neutral. The
     Designer re-tints them toward the chosen hue. */
  --shadow-xs: 0 1px 2px 0 oklch(0.21 0.01 286 / 0.05);
  --shadow-sm:
    0 1px 3px 0 oklch(0.21 0.01 286 / 0.08),
    0 1px 2px -1px oklch(0.21 0.01 286 / 0.06);
  --shadow-md:
    0 4px 8px -2px oklch(0.21 0.01 286 / 0.08),
    0 2px 4px -2px oklch(0.21 0.01 286 / 0.06);
  --shadow-lg:
    0 12px 20px -4px oklch(0.21 0.01 286 / 0.10),
    0 4px 8px -4px oklch(0.21 0.01 286 / 0.06);

  /* Motion: three easing curves, for entrances, for reversible state changes
     and for the one emphasised move per screen. */
  --ease-out: cubic-bezier(0.16, 1, 0.3, 1);
  --ease-in-out: cubic-bezier(0.65, 0, 0.35, 1);
  --ease-emphasized: cubic-bezier(0.2, 0, 0, 1);
}

@media (prefers-color-scheme: dark) {
  :root {
    /* The neutral scale, inverted for dark surfaces. */
    --color-background: oklch(0.14 0.01 286);
    --color-foreground: oklch(0.98 0 0);
    --color-primary: oklch(0.98 0 0);
    --color-primary-foreground: oklch(0.21 0.01 286);
    --color-muted: oklch(0.27 0.01 286);
    --color-muted-foreground: oklch(0.71 0.01 286);
    --color-border: oklch(0.27 0.01 286);
    --color-ring: oklch(0.87 0.01 286);

    /* Depth on a dark surface: the same geometry with more alpha. */
    --shadow-xs: 0 1px 2px 0 oklch(0 0 0 / 0.30);
    --shadow-sm:
      0 1px 3px 0 oklch(0 0 0 / 0.40),
      0 1px 2px -1px oklch(0 0 0 / 0.30);
    --shadow-md:
      0 4px 8px -2px oklch(0 0 0 / 0.45),
      0 2px 4px -2px oklch(0 0 0 / 0.30);
    --shadow-lg:
      0 12px 20px -4px oklch(0 0 0 / 0.55),
      0 4px 8px -4px oklch(0 0 0 / 0.35);
  }
}

body {
  margin: 0;
  font-family: var(--font-sans);
}
)starter"},
    {"components.json", R"starter({
  "$schema": "https://ui.shadcn.com/schema.json",
  "style": "new-york",
  "rsc": false,
  "tsx": true,
  "tailwind": {
    "config": "",
    "css": "src/index.css",
    "baseColor": "neutral",
    "cssVariables": true,
    "prefix": ""
  },
  "iconLibrary": "lucide",
  "aliases": {
    "components": "@/components",
    "utils": "@/lib/utils",
    "ui": "@/components/ui",
    "lib": "@/lib",
    "hooks": "@/hooks"
  }
}
)starter"},
    {"src/lib/utils.ts", R"starter(import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

export function cn(...inputs: ClassValue[]) {
  return twMerge(clsx(inputs));
}
)starter"},
}};
// clang-format on

// The folders on the way to `relative`, "src/lib/utils.ts" giving {"src", "lib"}.
std::vector<std::string> parent_components(std::string_view relative) {
  // For "src/lib/utils.ts" the first slash is at 3, giving "src" and start 4; the next is at 7,
  // giving "lib" and start 8. No slash follows, so the loop ends and the file name itself is never
  // added.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', start)) {
    parts.emplace_back(relative.substr(start, slash - start));
    // Moving past the slash is what lets the next find make progress; starting on the slash itself
    // would find it again for ever.
    start = slash + 1;
  }
  // Empty for a top-level file such as "package.json", which open_parent takes to mean the project
  // folder itself.
  return parts;
}

// The counterpart of parent_components: the part after the last slash, "utils.ts" for
// "src/lib/utils.ts", or the whole text when there is no slash. The result is a view into the
// argument and must not outlive it.
std::string_view file_name(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// Whether anything the seed must leave alone is at the path: a file, a folder,
// or a link whose target exists.
bool occupied(const std::filesystem::path& path) {
  // The error_code overload keeps exists from throwing. A path that cannot be examined counts as
  // free here, as does a link whose target is gone; both then go on to create_file_if_absent,
  // which has the final word.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The folder the file goes into, made where missing; nothing below the
// project folder is followed when it is a link.
Result<project_files::RealFolder> open_parent(const std::filesystem::path& project_folder,
                                              std::string_view relative) {
  std::error_code ec;
  // Also succeeds when the folder is already there, so ec is set only on a real failure. It has to
  // come before the open, since a brand-new project may have no folder yet.
  std::filesystem::create_directories(project_folder, ec);
  if (ec) return fail(ErrorKind::Io, os_error_text(ec.value()));
  // From here on the work goes through the opened folder and not through joined path strings,
  // which is how the rule about links below the project folder is kept.
  ASSIGN_OR_RETURN(auto folder, project_files::RealFolder::open(project_folder));
  const auto parents = parent_components(relative);
  // Nothing to make for a top-level file, so the project folder is handed back as it is. For
  // "src/lib/utils.ts" ensure_child gets {"src", "lib"} and returns the inner folder.
  if (parents.empty()) return folder;
  return folder.ensure_child(parents);
}

}  // namespace

// The span refers to a constant table with static storage, and the views inside refer to string
// literals, so callers may keep any of them for the life of the program.
std::span<const StarterFile> web_starter_files() {
  return kStarter;
}

// With only package.json present, that file is skipped, the other seven are created and the result
// is true. Calling again finds all eight and returns false. False also results when each missing
// file failed, so it does not prove that the starter is complete.
bool seed_web_starter(const std::filesystem::path& project_folder) {
  bool seeded = false;
  for (const StarterFile& file : kStarter) {
    // Paths in the table must stay relative: joining an absolute path would discard project_folder
    // and aim outside the project.
    const std::filesystem::path target = project_folder / file.relative_path;
    // An early way out that leaves the user's file alone and avoids making parent folders for a
    // file that will not be written. It is not the guarantee against overwriting, because
    // something may appear at the path after this look.
    if (occupied(target)) continue;

    // Opened again for each file, so a folder that could not be made affects only the files that
    // belong in it.
    auto folder = open_parent(project_folder, file.relative_path);
    if (!folder) {
      QB_WARN(kTarget, "design_seed: create_dir_all failed (non-fatal)",
              {"error", folder.error().message()});
      // One bad parent must not stop the seed. If "src" cannot be opened, components.json still
      // gets its turn, because it sits directly in the project folder.
      continue;
    }
    // Takes the bare name, since the folder already stands for the parents. Creation and the test
    // for absence are one operation here, which covers a file that turned up after the check
    // above.
    auto made = folder->create_file_if_absent(file_name(file.relative_path), file.content);
    if (!made) {
      QB_WARN(kTarget, "design_seed: write failed (non-fatal)", {"error", made.error().message()});
      continue;
    }
    // Success alone is not enough: the call also succeeds when it found the name taken. Only a
    // file created by this call may turn the result true.
    if (*made == project_files::CreateOutcome::Created) seeded = true;
  }
  return seeded;
}

}  // namespace qb::projects
