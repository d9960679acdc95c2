// The program's database as the window's SQL plug-in offers it to the page:
// one statement per call, its values bound by position (never written into
// the text). The database is loaded once, on first use.

import { invokePlugin } from "./bridge";

const DATABASE = "sqlite:quillbark.db";

export type SqlValue = string | number | boolean | null;

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

let loading: Promise<unknown> | null = null;

function loaded(): Promise<unknown> {
  if (!loading) {
    loading = invokePlugin("plugin:sql|load", { db: DATABASE }).catch((error: unknown) => {
      // A later call tries again: the database may open later in start-up.
      loading = null;
      throw error;
    });
  }
  return loading;
}

export const database = {
  async execute(query: string, values: SqlValue[] = []): Promise<ExecuteResult> {
    await loaded();
    return (await invokePlugin("plugin:sql|execute", { db: DATABASE, query, values })) as ExecuteResult;
  },

  async select<Row>(query: string, values: SqlValue[] = []): Promise<Row[]> {
    await loaded();
    const rows = await invokePlugin("plugin:sql|select", { db: DATABASE, query, values });
    return Array.isArray(rows) ? (rows as Row[]) : [];
  },
};

export type Database = typeof database;
