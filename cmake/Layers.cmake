# The layers of the back end, lowest first. Each is a folder under src/ and a
# static library that links only the layers before it; CheckLayers.cmake fails
# the build on an include against this order.
#
#   util      error model, runtime, processes, JSON, text, git runner
#   log       logging pipeline and error reports
#   platform  our stand-ins for OS facilities
#   db        SQLite connections, pool, migrations, backup, retention
#   core      command table, project files, role and agent ids, events, the
#             engine gate, the permission level, MCP protocol pieces
#   board     the course board, its store and phases, the planning ledger and
#             the state digest
#   history   checkpoints and the time machine
#   projects  the project record, creation and scaffold, roles, plug-ins
#   agents    agent programs, their sessions, adapters and user input
#   play      the game on this machine: dev servers, terminals, the visual
#             editor's edits
#   capability the tool bridge the agents call back into
#   design    the Design tab: the design folder, its presence, the holds
#   pipeline  the crew's run: dispatcher, role turns, routing, landing
#   art, bible the studio's content areas the stage chain reads
#   gsd       the GSD kit, its router and the stage chain
#   workspace review, decisions and steering
#   commands  the command handlers, one folder per area
#   app       start-up, setup, the bridges and the window
#
# A lower layer that must hear from a higher one declares an observer that
# the higher one registers at setup (agents/session_observer.h).
set(QB_LAYER_ORDER
  util log platform db core board history projects agents play capability design pipeline art bible gsd
  workspace commands app)
