// Text files the tests import whole.
declare module "*.jsonl?raw" {
  const text: string;
  export default text;
}
