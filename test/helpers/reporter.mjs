// node --test's output for people: a line for each test file, each failure
// in full (its test's path, the error with its diff and stack), what a file
// wrote outside its tests, and the totals.
import { inspect } from 'node:util';
import path from 'node:path';

const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;
const relative = (file) => (file ? path.relative(process.cwd(), file) : 'test');

export default async function* reporter(source) {
  const files = new Map();
  const fileOf = (file) => {
    const name = relative(file);
    if (!files.has(name)) files.set(name, { pass: 0, fail: 0, skip: 0, ms: 0, open: [] });
    return files.get(name);
  };
  const failures = [];
  for await (const { type, data } of source) {
    if (type === 'test:start') {
      const f = fileOf(data.file);
      f.open[data.nesting] = data.name;
      f.open.length = data.nesting + 1;
    } else if (type === 'test:pass' || type === 'test:fail') {
      const f = fileOf(data.file);
      if (data.nesting === 0) f.ms += data.details.duration_ms ?? 0;
      // A suite, or a test with subtests, counts through its subtests.
      if (data.details.type === 'suite') continue;
      if (type === 'test:pass') {
        if (data.skip !== undefined || data.todo !== undefined) f.skip++;
        else f.pass++;
        continue;
      }
      const error = data.details.error;
      // A parent fails because a subtest failed: that one is already told.
      if (error?.failureType === 'subtestsFailed') continue;
      f.fail++;
      const trail = [...f.open.slice(0, data.nesting), data.name].join(' > ');
      const cause = error?.failureType === 'testCodeFailure' && error.cause ? error.cause : error;
      const text = `\n✖ ${relative(data.file)}: ${trail}\n${inspect(cause, { depth: 6 })}\n`;
      failures.push(text);
      yield text;
    } else if (type === 'test:stderr' || type === 'test:stdout') {
      yield `${relative(data.file)} wrote to ${type.slice(5)}: ${data.message}`;
    } else if (type === 'test:diagnostic' && data.nesting === 0 && !/^(tests|suites|pass|fail|cancelled|skipped|todo|duration_ms) /.test(data.message)) {
      yield `${data.message}\n`;
    }
  }
  let total = { pass: 0, fail: 0, skip: 0 };
  for (const [name, f] of files) {
    const skipped = f.skip ? `, ${f.skip} skipped` : '';
    const failed = f.fail ? `${f.fail} failed, ` : '';
    yield `${f.fail ? '✖' : '✔'} ${name}: ${failed}${f.pass} passed${skipped} (${seconds(f.ms)})\n`;
    for (const k of Object.keys(total)) total[k] += f[k];
  }
  const skipped = total.skip ? `, ${total.skip} skipped` : '';
  yield `node --test: ${total.fail ? `${total.fail} failed, ` : ''}${total.pass} passed${skipped}, ${files.size} files\n`;
  if (failures.length) yield `\nFailures:${failures.join('')}`;
}
