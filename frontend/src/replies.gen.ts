// Written from the back end's reply records; do not edit. The back end's test
// ReplyTypes.MatchTheFrontEndsFile checks this file, and rewrites it when run
// with QUILLBARK_TEST_WRITE_REPLY_TYPES=1.
import type { AgentEvent, PlanItem } from "./events.gen";

export interface AgentCoverage {
  mode: string;
  reason: string;
}

export interface AskSet {
  projectId: string;
  sessionId: string | null;
  scope: string;
  seq: number;
  asks: StoredAsk[];
}

export interface AsksRead {
  revision: number;
  sets: AskSet[];
}

export interface AuthStatusPayload {
  accountEmail: string | null;
  planTier: string | null;
  mode: string | null;
}

export interface AuthoringStatus {
  inFlight: boolean;
  label: string | null;
  runId: string | null;
}

export interface BlindUiPauseView {
  reason: string;
  tier: string;
  pausedAt: string;
}

export interface BuildInfo {
  sha: string;
  dirty: boolean;
  builtAt: string;
  soloBeta: boolean;
}

export interface CascadeCard {
  card_id: string;
  commit_sha: string | null;
  files: string[];
  skipped: boolean;
  skip_reason: string | null;
  also_undoes: string[];
}

export interface CascadePreview {
  root_card_id: string;
  cards: CascadeCard[];
  confirmation: string;
}

export interface CascadeResult {
  root_card_id: string;
  reverted: CascadeCard[];
  skipped: CascadeCard[];
}

export interface ChainSnapshot {
  epoch: number;
  state: unknown;
  currentStage: CurrentStage | null;
  unackedStages: StageRef[];
  originStageId: string | null;
  historyRev: number;
  boardRev: number;
  nextStep: NextStepMeta | null;
}

export interface ChangedFile {
  path: string;
  kind: "added" | "changed" | "deleted";
}

export interface ChatModelTurnAnswer {
  model: string | null;
  source: string;
  strategy: string;
  tier: "top" | "mid" | "cheap" | null;
  rejected: string | null;
  wouldBe: string | null;
  reason: string;
}

export interface CliToolsReason {
  code: string;
  cliText?: string;
  missing?: string[];
}

export interface CliToolsRow {
  agentId: string;
  name: string;
  state: string;
  reason?: CliToolsReason;
  condition?: string;
  files: string[];
  backupAt?: string;
  backupId?: string;
}

export interface CliToolsStatus {
  rows: CliToolsRow[];
  devBuild: boolean;
}

export interface CollaboratorRow {
  id: string;
  email: string;
  role: string;
  status: string;
}

export interface CourseSnapshot {
  phasesJson: string;
  collapsedDone: number;
}

export interface CreateResult {
  projectId: string;
  conversationId: string;
}

export interface CurrentStage {
  stageId: string;
  conversationId: string;
  sessionId: string | null;
  meta: StageMeta;
  origin: "chain" | "typed" | "start";
  turnRunning: boolean;
  turnStarted: boolean;
  lastSeq: number;
  outcome: unknown | null;
  needsInput: string | null;
  backgroundTasks: number;
  endsWithQuestion: boolean;
}

export interface CursorDefaultNoteDto {
  note: string;
  message: string;
}

export interface DesignerCapture {
  data: string;
  media_type: string;
  width: number;
  height: number;
}

export interface DetectResult {
  found: boolean;
  path: string | null;
  version: string | null;
}

export interface DevServerCommandLabel {
  display: string | null;
  kind: string;
  fingerprint: string | null;
  installDisplay: string | null;
}

export interface DigestRow {
  id: string;
  project_id: string;
  section_key: string;
  body_md: string;
  source_ledger_id: string | null;
  human_pinned: boolean;
  updated_at: string;
}

export interface EffectiveModelPreview {
  agent_id: string;
  model: string | null;
  source: string;
}

export interface EngineModeOpen {
  engineEnabled: boolean;
  deferred: boolean;
  retiredSessionIds: string[];
}

export interface FeatureFlagsResponse {
  agent: string;
  broadcast: boolean;
  diff: boolean;
  oneShot: boolean;
  interactive: boolean;
}

export interface FirstCheckpointResult {
  outcome: "made" | "already" | "git-missing" | "init-failed" | "add-failed" | "commit-failed" | "timeout" | "no-project";
}

export interface FirstProjectResponse {
  projectId: string;
  projectName: string;
}

export interface GitDetectResult {
  present: boolean;
  availableViaWinget: boolean;
}

export interface GsdBackupDto {
  id: string;
  version: string;
  createdAt: string;
  rootHash: string;
}

export interface GsdDetectDto {
  user: GsdVersionDto | null;
  project: GsdVersionDto | null;
  active: string | null;
  pinned: string;
  comparison: "none" | "matches" | "older" | "newer" | "unknown";
  userComparison: "none" | "matches" | "older" | "newer" | "unknown";
  recovery: GsdRecoveryDto | null;
}

export interface GsdNodeCheckDto {
  status: string;
  version: string | null;
}

export interface GsdPinnedDto {
  package: string;
  version: string;
  licenceSpdx: string;
}

export interface GsdRecoveryDto {
  failedStep: string;
  preChangeBackup: string | null;
  at: string;
}

export interface GsdRuntimeDto {
  adapterId: string;
  supported: boolean;
  cliDetected: boolean;
  version: string | null;
  pinned: string;
  status: "upToDate" | "outOfDate" | "newer" | "notInstalled" | "broken" | "notSupported";
  reviewLane: string | null;
}

export interface GsdVersionDto {
  version: string;
}

export interface IdentityConfig {
  name: string | null;
  email: string | null;
  branch: string | null;
}

export interface ImportAnswer {
  state: string;
  importId: string;
  code: string | null;
  session: SessionEntry | null;
}

export interface IndexFailure {
  tool: string;
  fileId: string;
  reason: string;
}

export interface KeyframeRow {
  id: string;
  project_id: string;
  git_commit_sha: string;
  git_tree_sha: string;
  thumbnail_path: string;
  captured_at: string;
  label: string | null;
}

export interface Lane {
  id: string;
  projectId: string;
  kind: string;
  agentId: string;
  tool: string | null;
  starting: boolean;
  helper: LaneHelper | null;
  toolName: string | null;
  verb: string | null;
  phase: string | null;
  phaseName: string | null;
  startedAtMs: number;
  startHead: string | null;
  dirtyAtOpen: string[] | null;
  gitReadAtMs: number | null;
  conversationId: string | null;
  sessionId: string | null;
  stageId: string | null;
}

export interface LaneHelper {
  name: string | null;
  text: string | null;
}

export interface LastCheckpoint {
  seq: number;
  madeAt: string;
  firstLine: string | null;
  checkpointSha: string;
  files: ChangedFile[];
}

export interface LedgerRow {
  id: string;
  project_id: string;
  event_type: string;
  actor: string;
  recorded_at: string;
  payload_json: string;
}

export interface LocalMachineCheck {
  total_ram_gb: number;
  available_ram_gb: number;
  cpu_count: number;
}

export interface McpServerStatus {
  name: string;
  status: string;
}

export interface MediaRef {
  path: string;
  kind: string;
  bytes: number;
}

export interface MilestoneDependency {
  milestoneId: string;
  dependsOnMilestoneId: string;
}

export interface MilestoneRow {
  id: string;
  projectId: string;
  title: string;
  status: string;
  sortOrder: number;
  stableKey: string;
  createdAt: string;
  completedAt: string | null;
}

export interface MoveOutcome {
  ok: boolean;
  changed: boolean;
  refusalKind: string | null;
  refusalText: string | null;
  fromIndex: number | null;
  toIndex: number | null;
}

export interface NextStepMeta {
  verb: string;
  phase: string;
  flags: string[];
  phaseName: string | null;
}

export interface NightLogRow {
  id: number;
  projectId: string;
  at: number;
  kind: string;
  subject: string;
  detail: string | null;
}

export interface NodePrereqDto {
  status: string;
  version: string | null;
  minimum: string;
}

export interface OfferedModel {
  id: string;
  label: string;
  curated: boolean;
  supportedInApi: boolean | null;
}

export interface OfferedModelsPayload {
  agentId: string;
  curated: OfferedModel[];
  discovered: OfferedModel[];
  rejected: RejectedModel[];
  source: string | null;
  etag: string | null;
  fetchedAt: string | null;
  coverage: AgentCoverage;
  note: string | null;
  staleIds: string[];
  pinnedVerdict: PinVerdictDto | null;
  cursorDefaultNote: CursorDefaultNoteDto | null;
}

export interface PeekResult {
  keyframe_id: string;
  peek_port: number;
}

export interface PendingDiffRow {
  project_id: string;
  pending_diff_json: string;
  created_at: string;
}

export interface PendingGateRow {
  toolUseId: string;
  projectId: string | null;
  sessionId: string;
  openedAtMs: number;
  event: AgentEvent;
}

export interface PieceRow {
  id: string;
  projectId: string;
  kind: string;
  state: string;
  provider: string | null;
  configJson: string;
  createdAt: string;
  updatedAt: string;
}

export interface PinVerdictDto {
  verdict: string;
  reason: string | null;
  pinnedModel: string;
}

export interface PlanIdsRead {
  ok: boolean;
  planIds: string[];
  total: number;
  skipped: number;
}

export interface PoolMemberSnapshot {
  projectId: string;
  softClosed: boolean;
  msSinceActive: number;
  hasActiveSession: boolean;
  lastActiveAtEpochSeconds: number | null;
}

export interface ProcessGroup {
  name: string;
  mb: number;
  count: number;
}

export interface ProjectExtendedRow {
  id: string;
  path: string;
  name: string;
  lastActiveAtSeconds: number;
  template: string | null;
  archived: boolean;
}

export interface ProjectHealthView {
  findings: string[];
  action: string;
  armed: boolean;
}

export interface ProjectStateRow {
  projectId: string;
  workspaceView: string;
  device: string;
  runtime: string;
  mode: string;
  timeMachineExpanded: number;
  terminalExpanded: number;
  conversationWidth: number;
  deviceFrame: string;
  inspectEnabled: number;
  createdAt: string;
  updatedAt: string;
  selectedPieceId: string | null;
  autoStartPreview: number;
  permissionLevel: string;
  autonomousConfirmed: number;
  modelStrategy: string;
  modelTierPrefsJson: string;
  nightMode: number;
}

export interface RecoveryPreview {
  attributed: string[];
  remainder: string[];
  attributionAvailable: boolean;
  rejectedByHash: number;
  rejectedNoEvidence: number;
  outstandingEntries: number;
  cardIds: string[];
}

export interface RecoveryResult {
  committed: boolean;
  headBefore: string | null;
  headAfter: string | null;
  committedEntries: number;
  rejectedByHash: number;
  rejectedNoEvidence: number;
  remainder: string[];
  attributionAvailable: boolean;
  refusal: string | null;
}

export interface RejectedModel {
  slug: string;
  reason: string;
}

export interface RestoreInPlaceResult {
  restored_tree_sha: string;
  stashed: boolean;
  stash_ref: string | null;
  milestone?: string;
}

export interface RestoreOutcome {
  restored: string[];
  deleted: string[];
  keptAdded: string[];
  beforeRestoreRef: string;
}

export interface RestorePoint {
  name: string;
  sha: string;
  madeAt: string;
}

export interface RestorePointList {
  root: string;
  points: RestorePoint[];
}

export interface RewindResult {
  branch_name: string;
  milestone?: string;
}

export interface RoleConfigSnapshot {
  preset: string;
  roleOrderJson: string;
  roleConfigJson: string;
  handoffRulesJson: string;
}

export interface RunningLaneState {
  projectId: string;
  roleId: string;
  status: string;
  reason?: string;
}

export interface RunningRoleTurnSnapshot {
  lanes: RunningLaneState[];
  turns: RunningTurnView[];
}

export interface RunningTurnView {
  roleId: string;
  sessionId: string;
  cardId?: string;
  fromHandoff: boolean;
}

export interface ScaffoldInitResult {
  agentFilesWritten: boolean;
  gitInitialized: boolean;
  warning?: string;
}

export interface SeatReconcileOutcome {
  parked: number;
  released: number;
}

export interface SessionEntry {
  id: string;
  importedAt: string;
  bytes: number;
  lengthSec: number | null;
  noteCount: number;
  present: boolean;
  recordingPath: string;
}

export interface SessionHandlePayload {
  sessionId: string;
  agentId: string;
}

export interface SessionList {
  sessions: SessionEntry[];
  truncated: boolean;
  failed: IndexFailure[];
}

export interface ShellCapabilities {
  shellParity: boolean;
  effortLevels: string[];
  planOnly: boolean;
  approvalCard: boolean;
  nonInteractive: boolean;
  modelAliases: string[];
  liveModelSwitch: boolean;
}

export interface SpawnResult {
  terminalId: string;
}

export interface StageMeta {
  stageId: string;
  seat: string;
  agentId: string;
  verb: string;
  phase: string;
  phaseName: string | null;
  command: string;
  auto: boolean;
  reviewLanes: string[];
}

export interface StageRef {
  stageId: string;
  conversationId: string;
  agentId: string;
  command: string;
  lastSeq: number;
  ackedThrough: number | null;
}

export interface StoppedDismissAnswer {
  answer: string;
}

export interface StoppedLane {
  id: string;
  laneId: string;
  projectId: string;
  kind: string;
  agentId: string;
  tool: string | null;
  what: string | null;
  verb: string | null;
  phase: string | null;
  phaseName: string | null;
  stoppedAtMs: number;
  runAgain: string;
  reason: string | null;
  conversationId: string | null;
  sessionId: string | null;
}

export interface StoredAsk {
  id: string;
  label: string;
  kind: string;
  target: string | null;
  detail: string | null;
}

export interface StoryCard {
  title: string;
  body: string;
  file?: string;
  cta?: string;
}

export interface TemplateCloneResult {
  projectId: string;
  conversationId: string;
  story: StoryCard[] | null;
}

export interface TrustClaimsEnvelope {
  run_started_at: string | null;
  run_id: string | null;
  rows: LedgerRow[];
}

export interface WebviewMemory {
  total_mb: number;
  max_process_mb: number;
  process_count: number;
  app_total_mb: number;
  app_max_process_mb: number;
  app_process_count: number;
  app_top: ProcessGroup[];
  system_used_mb: number;
  system_total_mb: number;
  system_available_mb: number;
  swap_used_mb: number;
  swap_total_mb: number;
}

export interface WorktreeLaneView {
  laneKey: string;
  projectId: string;
  cardId: string;
  seatKey: string;
  branch: string;
  path: string;
  worktreeId: string | null;
  isolated: boolean;
}

export interface WorktreeView {
  id: string;
  projectId: string;
  kind: "peek" | "parallel" | "user";
  branchOrSha: string;
  path: string;
  port: number | null;
}

export interface CommandReplies {
  start_agent_session: SessionHandlePayload;
  cancel_session: null;
  detect_agent_install: boolean;
  agent_send_message: null;
  deliver_permission_decision: null;
  deliver_ask_user_answer: null;
  list_pending_permission_gates: PendingGateRow[];
  agent_send_message_by_project: null;
  engine_mode_on_project_open: EngineModeOpen;
  engine_mode_at_app_start: EngineModeOpen;
  shell_agent_capabilities: ShellCapabilities;
  chat_model_for_turn: ChatModelTurnAnswer;
  agent_switch_model: string;
  shell_session_mcp_servers: McpServerStatus[] | null;
  gsd_pinned: GsdPinnedDto;
  gsd_detect: GsdDetectDto;
  gsd_detect_runtimes: GsdRuntimeDto[];
  gsd_node_check: GsdNodeCheckDto;
  gsd_request_confirmation: unknown;
  gsd_install: unknown;
  gsd_backups_list: GsdBackupDto[];
  cli_tools_status: CliToolsStatus;
  cli_tools_request_confirmation: unknown;
  cli_tools_add: unknown;
  cli_tools_remove: unknown;
  cli_tools_restore: unknown;
  gsd_chain_state: ChainSnapshot;
  gsd_chain_subscribe: ChainSnapshot;
  gsd_chain_unsubscribe: null;
  gsd_chain_check: ChainSnapshot;
  gsd_chain_run_next: ChainSnapshot;
  gsd_chain_start_project: ChainSnapshot;
  gsd_chain_stop: ChainSnapshot;
  gsd_chain_user_message: null;
  agent_queue_list: null;
  agent_queue_restore: number;
  agent_queue_cancel: boolean;
  agent_queue_drain_release_attempt: null;
  agent_queue_confirm_restored: null;
  agent_queue_clear_architecture_park: null;
  agent_queue_drop_architecture_parked_item: null;
  design_authoring_status: AuthoringStatus;
  project_set_stage_seats: unknown;
  account_stage_seats_read: string;
  account_stage_seats_save: unknown;
  user_default_stage_seats_read: unknown;
  user_default_stage_seats_save: unknown;
  agent_read_file_pre_image: string;
  agent_trigger_login: null;
  agent_login_submit_code: null;
  agent_is_authenticated: boolean;
  agent_auth_recheck: boolean;
  agent_auth_status: AuthStatusPayload;
  agent_logout: null;
  agent_force_logout: null;
  agent_validate_api_key: boolean;
  agent_effective_model_preview: EffectiveModelPreview;
  webview_working_set_mb: WebviewMemory;
  pool_touch: PoolMemberSnapshot[];
  pool_set_soft_closed: PoolMemberSnapshot[];
  pool_list: PoolMemberSnapshot[];
  pool_pop_recently_closed: string | null;
  pool_seed_from_db: PoolMemberSnapshot[];
  pool_cancel_project_sessions: boolean;
  agents_with_live_session: string[];
  stop_pipeline: number;
  list_pending_spend_ceiling: unknown;
  run_dispatch_odometer: unknown;
  resolve_spend_ceiling: unknown;
  plan_structure_parse: PlanItem[];
  is_directory: boolean;
  project_get_role_config: RoleConfigSnapshot;
  project_set_role_config: null;
  project_reconcile_seat_refusals: SeatReconcileOutcome;
  project_set_handoff_rules: null;
  project_get_role_charters: string;
  role_charter_defaults: Record<string, string>;
  project_set_role_charters: null;
  project_get_course: CourseSnapshot;
  project_set_course_phases: null;
  project_set_course_collapsed_done: null;
  course_move_phase: MoveOutcome;
  milestone_list: MilestoneRow[];
  milestone_create: MilestoneRow;
  milestone_delete: null;
  milestone_archive: null;
  milestone_create_pending: MilestoneRow;
  milestone_reorder_pending: MoveOutcome;
  milestone_dependency_list: MilestoneDependency[];
  milestone_add_dependency: null;
  milestone_remove_dependency: null;
  milestone_next_startable: MilestoneRow | null;
  get_project_parallel_enabled: boolean;
  set_project_parallel_enabled: null;
  get_project_max_lanes: number;
  set_project_max_lanes: null;
  get_project_milestone_autocontinue: boolean;
  set_project_milestone_autocontinue: null;
  get_project_spend_ceiling: number;
  set_project_spend_ceiling: null;
  course_materialize_plan: null;
  project_health_read: ProjectHealthView;
  list_running_role_turns: RunningRoleTurnSnapshot;
  accept_wedged_cards: number;
  course_reconcile_orphaned_awaiting: number;
  course_reconcile_orphaned_doing: number;
  project_has_live_session: boolean;
  course_delete_card: null;
  course_clear_unexecuted: number;
  course_delete_phase: number;
  course_clear_board: number;
  project_blind_ui_pause: BlindUiPauseView | null;
  clear_project_blind_ui_pause: boolean;
  agent_install_run: null;
  detect_agent_install_extended: DetectResult;
  node_detect: boolean;
  node_prereq_check: NodePrereqDto;
  feedback_read_log_tail: string[];
  project_state_get: ProjectStateRow;
  project_state_set_workspace_view: null;
  project_state_seed_defaults: null;
  project_state_set_conversation_width: null;
  project_state_set_device_frame: null;
  project_state_set_inspect_enabled: null;
  project_state_set_auto_start_preview: null;
  project_state_set_autonomous_confirmed: null;
  project_state_set_model_strategy: null;
  project_state_set_model_tier_prefs: null;
  project_state_set_terminal_expanded: null;
  project_state_set_time_machine_expanded: null;
  project_current_branch: string | null;
  project_recent_commits: unknown;
  project_commit_detail: unknown;
  project_origin_github_slug: string | null;
  project_card_commits: unknown;
  project_git_status: unknown;
  projects_list_extended: ProjectExtendedRow[];
  project_set_archived: null;
  git_set_default_branch: null;
  git_detect: GitDetectResult;
  git_install_via_winget: boolean;
  git_open_download_page: null;
  git_get_identity: IdentityConfig;
  git_set_identity: null;
  git_sync_status: unknown;
  git_quick_commit: unknown;
  git_push: unknown;
  git_pull: unknown;
  history_recovery_preview: RecoveryPreview;
  history_recovery_commit: RecoveryResult;
  git_set_global_identity_if_absent: boolean;
  git_publish_origin: unknown;
  dev_server_start: string;
  dev_server_stop: null;
  dev_server_command_label: DevServerCommandLabel;
  visual_editor_apply: null;
  time_machine_capture_keyframe: KeyframeRow;
  quillbark_capture_for_designer: DesignerCapture;
  time_machine_list_keyframes: KeyframeRow[];
  time_machine_peek_keyframe: PeekResult;
  time_machine_resume_live: null;
  time_machine_rewind_to: RewindResult;
  project_restore_point_create: RestorePoint;
  project_restore_point_list: RestorePointList;
  time_machine_restore_in_place: RestoreInPlaceResult;
  checkpoint_last: LastCheckpoint | null;
  checkpoint_restore_last: RestoreOutcome;
  checkpoint_at: unknown;
  checkpoint_restore_at: RestoreOutcome;
  time_machine_cascade_undo: CascadeResult;
  time_machine_cascade_undo_preview: CascadePreview;
  time_machine_evict_now: number;
  db_retention_run_now: number;
  db_fts_rebuild: null;
  ledger_append: LedgerRow;
  ledger_list: LedgerRow[];
  ledger_list_by_types: LedgerRow[];
  ledger_query_latest: LedgerRow | null;
  ledger_list_health_activity: LedgerRow[];
  ledger_trust_claims: TrustClaimsEnvelope;
  health_save_markdown: string | null;
  ledger_latest_move_decisions: LedgerRow[];
  export_decisions_md: string;
  state_digest_list: DigestRow[];
  state_digest_set_section: null;
  state_digest_set_pin: null;
  state_digest_apply_graduate: null;
  state_digest_pending_get: PendingDiffRow | null;
  state_digest_pending_clear: null;
  piece_list_by_project: PieceRow[];
  piece_get: PieceRow;
  piece_upsert: PieceRow;
  piece_set_state: null;
  piece_set_provider: null;
  piece_patch_config: null;
  piece_delete: null;
  project_state_set_selected_piece_id: null;
  project_state_set_mode: null;
  discover_remix: string;
  worktree_add: WorktreeView;
  worktree_remove: null;
  worktree_list: WorktreeView[];
  parallel_lanes_list: WorktreeLaneView[];
  terminal_spawn: SpawnResult;
  terminal_write: null;
  terminal_resize: null;
  terminal_kill: null;
  terminal_history_append: null;
  persist_user_model_slug: null;
  list_user_model_slugs: string[];
  remove_user_model_slug: null;
  agent_offered_models: OfferedModelsPayload;
  account_create_first_project: FirstProjectResponse;
  local_adapter_connect: boolean;
  local_adapter_prewarm: null;
  local_adapter_system_check: LocalMachineCheck;
  template_clone: TemplateCloneResult;
  project_create_blank: CreateResult;
  project_clone_git: CreateResult;
  project_collaborators_set: null;
  project_collaborators_list: CollaboratorRow[];
  project_get_quality_tier: string;
  project_get_deploy_mode: string;
  project_set_deploy_mode: null;
  project_get_project_kind: string;
  project_set_project_kind: null;
  project_scaffold_init: ScaffoldInitResult;
  project_first_checkpoint: FirstCheckpointResult;
  agent_asks_read: AsksRead;
  agent_asks_clear: number;
  workspace_media_path: MediaRef;
  workspace_item_read: unknown;
  workspace_note_add: unknown;
  workspace_note_remove: unknown;
  workspace_note_status: unknown;
  workspace_read_plan_artifact: unknown;
  workspace_plan_ids_read: PlanIdsRead;
  workspace_git_log: unknown;
  workspace_git_scope_counts: unknown;
  workspace_git_show_files: unknown;
  workspace_git_show_patch: unknown;
  workspace_peaks_read: unknown;
  workspace_peaks_write: unknown;
  workspace_review_index_read: unknown;
  workspace_art_item_facts_read: unknown;
  workspace_repo_changes_since: unknown;
  workspace_repo_head_count: number;
  workspace_git_status: unknown;
  workspace_git_branches: unknown;
  workspace_git_history: unknown;
  workspace_save_to_history: unknown;
  workspace_git_pull: unknown;
  workspace_git_push: unknown;
  workspace_git_repo_read: unknown;
  workspace_git_bind_repo: unknown;
  night_mode_set: null;
  night_log_read: NightLogRow[];
  night_log_dismiss: number;
  workspace_lanes_read: Lane[];
  workspace_stopped_lanes_read: StoppedLane[];
  workspace_stopped_dismiss: StoppedDismissAnswer;
  workspace_compare_read: unknown;
  workspace_playtest_import: ImportAnswer;
  workspace_playtest_import_cancel: boolean;
  workspace_playtest_sessions_read: SessionList;
  app_build_info: BuildInfo;
  feature_flags_get: FeatureFlagsResponse;
  agent_reconcile_frozen: boolean;
  deliver_capability_decision: null;
  capability_host_register: null;
  capability_host_unregister: null;
}
