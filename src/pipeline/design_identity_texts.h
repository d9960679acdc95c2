#pragma once
// The Designer's identity scaffold of a first design turn: the two doctrines
// (a Tailwind project that edits src/index.css, and a project with no build
// step), the exemplars and the record section both are followed by.

#include <string_view>

namespace qb::pipeline {

inline constexpr std::string_view kTailwindIdentityScaffold = R"(# DESIGN IDENTITY AUTHORING (first Designer turn)
This project still carries the neutral starter theme. Before any screen, give it an identity of its own and write it into src/index.css. Decide each slot below, then materialize it.

Decision slots (write one line for each before you touch a file):
- Personality: three adjectives the product should feel like, and one it must never feel like.
- Type pairing: one display face and one text face.
- Color story: one hue for the brand, one for accents, and the neutral temperature (warm or cool).
- Spacing, radius and density: the base unit (4 or 8 px), the radius family, compact or relaxed.
- Depth and motion: how raised surfaces look, and how fast things move.

## Type pairing shortlist (all free variable Google Fonts)
- Inter with Fraunces (calm tools with a literary accent).
- Manrope with Space Grotesk (technical, friendly).
- Outfit with Lora (soft product, editorial body).
- Plus Jakarta Sans alone, two weights (clean and neutral).
- Sora with IBM Plex Sans (games dashboards, numeric data).
Pick one pairing; never more than two families.

## Load the fonts (edit src/index.css)
The very first line of src/index.css is the Google Fonts @import of the chosen families (variable axes, display=swap), above the Tailwind import. Then declare --font-display and --font-sans in the @theme block.

## Color ramp formula (oklch, perceptually uniform)
For the brand hue H build eleven steps --color-brand-50 to --color-brand-950 as oklch(L C H), L from 0.97 down to 0.25 in even steps, C rising from 0.02 to its peak at 500 and falling again. Neutrals use the same L steps with C at most 0.02 and a hue that states the temperature. Replace every "0.01 286" seed value of the starter theme.

## Soft depth (the --shadow-* elevation ladder)
Define --shadow-xs, --shadow-sm, --shadow-md and --shadow-lg: two layered shadows each, tinted with the neutral hue, offsets growing 1, 2, 4, 8 px, opacity never above 0.12.

## Subtle motion (the --ease-* curves)
Define --ease-out, --ease-in-out and --ease-spring as cubic-bezier curves; durations between 120 and 240 ms; nothing animates on load, and prefers-reduced-motion turns motion off.

## Materialize (edit src/index.css yourself)
Write the fonts, the ramps, the shadows and the curves into the @theme block, remove the seed marker "--quillbark-design-floor: seeded", and keep every value a token: no literal colour or size in a component.

## Process: design system FIRST, components after
1. Decide the slots. 2. Write src/index.css. 3. Record the identity (below). 4. Only then draw screens, using the tokens alone.
)";

inline constexpr std::string_view kPlainCssIdentityScaffold = R"(# DESIGN IDENTITY AUTHORING (first Designer turn)
This project is plain HTML, CSS and JavaScript. Before any screen, give it an identity of its own in one shared stylesheet. Decide each slot below, then materialize it.

STACK CONSTRAINT: this project has no build step. Do not edit or create package.json, do not add Tailwind, a preprocessor, a bundler or a framework entry point, do not create src/index.css, and write nothing that must be compiled before a browser can open it.

Decision slots (write one line for each before you touch a file):
- Personality: three adjectives the product should feel like, and one it must never feel like.
- Type pairing: one display face and one text face.
- Color story: one hue for the brand, one for accents, and the neutral temperature (warm or cool).
- Spacing, radius and density: the base unit (4 or 8 px), the radius family, compact or relaxed.
- Depth and motion: how raised surfaces look, and how fast things move.

## Which stylesheet to write
Use the stylesheet the pages already link (for example styles.css or css/main.css). When there is none, create styles.css beside index.html and link it from every page. One shared stylesheet holds every token.

## Load the fonts
Add the Google Fonts <link> tags (preconnect, then the stylesheet with display=swap) to the head of every page, or an @import as the first line of the shared stylesheet. Never more than two families.

## USE the tokens
Declare every value as a custom property on :root (--color-*, --font-*, --text-*, --space-*, --radius-*, --shadow-*, --ease-*) and use var() everywhere else. A literal colour or size outside :root is a mistake.

## Type tokens
--font-display and --font-sans; a scale --text-xs to --text-3xl of about 12, 14, 16, 20, 28 and 40 px; two weights; line lengths of 45 to 75 characters.

## Color ramp formula (oklch, perceptually uniform)
For the brand hue H build eleven steps --color-brand-50 to --color-brand-950 as oklch(L C H), L from 0.97 down to 0.25 in even steps, C rising to its peak at 500 and falling again. Neutrals use the same L steps with C at most 0.02.

## Soft depth (the --shadow-* elevation ladder)
--shadow-xs to --shadow-lg: two layered shadows each, tinted with the neutral hue, offsets 1, 2, 4, 8 px, opacity never above 0.12.

## Subtle motion (the --ease-* curves)
--ease-out, --ease-in-out and --ease-spring as cubic-bezier curves; durations of 120 to 240 ms; honour prefers-reduced-motion.

## Materialize (edit the shared stylesheet yourself)
Write the tokens into :root of the shared stylesheet and link it from every page.

## Process: design system FIRST, components after
1. Decide the slots. 2. Write the stylesheet. 3. Record the identity (below). 4. Only then draw screens, using the tokens alone.
)";

inline constexpr std::string_view kIdentityExemplars = R"(## Exemplars (structure and quality bar only)
These worked identities show the depth of decision expected. Do not copy them; derive your own from this project.
- A tide-pool puzzle game: personality calm, curious, tactile, never childish; Fraunces with Inter; a sea-glass teal brand on warm neutrals; 8 px base, soft 12 px radii, relaxed density; low diffuse shadows; slow 200 ms ease-out motion.
- A speed-run timer: personality sharp, exact, loud, never cluttered; Space Grotesk with Manrope; an electric orange brand on cool graphite; 4 px base, 4 px radii, compact density; hard short shadows; 120 ms snappy motion.
Each exemplar decides every slot, ties each choice to the product, and keeps one dominant element per screen.
)";

inline constexpr std::string_view kIdentityRecordSection = R"(## Record the identity in .quillbark/ui-spec.md
Write .quillbark/ui-spec.md with these sections, each a few plain lines:
# UI Identity: <project>
## Personality
## Type pairing
## Color story
## Spacing / radius / density
## Depth (the four --shadow-* values)
## Motion (posture, duration range, the three --ease-* values)
The builders read this file; keep it in step with the tokens.
)";

inline constexpr std::string_view kPlainCssRecordAddition = R"(## Stack
Plain HTML, CSS and JS. No framework, no build step. Shared stylesheet: <path>.
## Page inventory
One line per page: its file and what it is for.
)";

}  // namespace qb::pipeline
