// A user's first session with Bracken in a real headless Chromium: the search page, the add
// form, a search, the search page's keys, select all and bulk delete through both confirmations, every switch on the
// settings page flipped and saved, and the bookmarklet clicked on a page of another site.
//
// Started by the end-to-end test (tests/e2e/browser_test.cpp), which serves the fixture site,
// runs bracken and passes everything this script needs in BRACKEN_FLOW (JSON):
//   bracken      the program's address, e.g. "http://127.0.0.1:40123"
//   chromium     the browser executable
//   step_ms      the time one step may take: a page load, a click and its answer
//   add          [{url, title, word}] pages to add through the form; `word` finds the page
//   bookmark     {url, title} the page on which the bookmarklet is clicked
//
// Prints one line per step with its time, and exits 0 when every step passed. Exit 2 means the
// browser could not be started at all (the test skips then, printing why); any other failure exits 1.

// playwright-core needs Node.js 20; on an older one the browser test skips (exit 2).
if (Number(process.versions.node.split('.')[0]) < 20) {
  console.log(`browser did not start: playwright-core needs Node.js 20 or newer, this is ${process.version}`);
  process.exit(2);
}
const { chromium } = await import('playwright-core');

const flow = JSON.parse(process.env.BRACKEN_FLOW ?? '{}');
const STEP_MS = flow.step_ms ?? 5000;
const base = flow.bracken;

class StepTimeout extends Error {}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new StepTimeout(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Runs one step under the step time limit and reports how long it took.
async function step(name, body) {
  const started = performance.now();
  try {
    await withTimeout(body(), STEP_MS, name);
  } catch (err) {
    const ms = Math.round(performance.now() - started);
    console.log(`FAILED ${name} after ${ms} ms: ${err.message.split('\n')[0]}`);
    throw err;
  }
  console.log(`ok ${name} (${Math.round(performance.now() - started)} ms)`);
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Waits for the next dialog (alert or confirm) the page opens, answers it, returns its text.
function nextDialog(page, accept = true) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const text = dialog.message();
      if (accept) await dialog.accept();
      else await dialog.dismiss();
      resolve(text);
    });
  });
}

// Clicks an element that submits a form or follows a link, and waits until the next page has
// loaded.
async function clickAndLoad(page, locator) {
  await Promise.all([page.waitForEvent('load'), locator.click()]);
}

const SWITCHES = ['sharing_enabled', 'tcp_enabled', 'lora_enabled', 'semantic_search', 'use_reranker',
                  'compress_embeddings'];
// The inputs each switch enables while it is on (its script disables them while it is off).
const DEPENDENTS = {
  tcp_enabled: ['transport_host', 'transport_port'],
  lora_enabled: ['lora_port', 'lora_frequency', 'lora_bandwidth', 'lora_txpower', 'lora_sf', 'lora_cr'],
  semantic_search: ['use_reranker', 'compress_embeddings'],
};

async function readSwitches(page) {
  return page.evaluate((names) => {
    const state = {};
    for (const name of names) state[name] = document.querySelector(`input[name="${name}"]`).checked;
    state.disabled = {};
    for (const el of document.querySelectorAll('form[action="/style"] input')) {
      if (el.name) state.disabled[el.name] = el.disabled;
    }
    return state;
  }, SWITCHES);
}

function checkDependents(state, when) {
  for (const [owner, inputs] of Object.entries(DEPENDENTS)) {
    for (const input of inputs) {
      check(state.disabled[input] === !state[owner],
            `${when}: ${input} is ${state.disabled[input] ? 'disabled' : 'enabled'} while ${owner} is ` +
            `${state[owner] ? 'on' : 'off'}`);
    }
  }
}

// Flips every switch once through the page (the dependent switches only once their owner has
// enabled them, as a user must), saves, and checks the page as it comes back from the store.
async function flipAndSave(page, round) {
  await step(`settings ${round}: open`, async () => {
    await page.goto(`${base}/style`);
  });
  let wanted;
  await step(`settings ${round}: flip every switch`, async () => {
    const before = await readSwitches(page);
    checkDependents(before, `settings ${round} as loaded`);
    wanted = {};
    for (const name of SWITCHES) wanted[name] = !before[name];
    // Owners before dependents when switching on, dependents before owners when switching off.
    const order = wanted.semantic_search ? SWITCHES : [...SWITCHES].reverse();
    for (const name of order) {
      await page.locator(`input[name="${name}"]`).setChecked(wanted[name]);
    }
    checkDependents(await readSwitches(page), `settings ${round} after flipping`);
  });
  await step(`settings ${round}: save`, async () => {
    await clickAndLoad(page, page.locator('form[action="/style"] button[type="submit"]'));
    const text = await page.locator('body').innerText();
    check(text.includes('Saved. Restart Bracken for mesh network changes to take effect.'),
          'the save message is missing');
  });
  await step(`settings ${round}: reload shows the saved state`, async () => {
    await page.goto(`${base}/style`);
    const after = await readSwitches(page);
    for (const name of SWITCHES) {
      check(after[name] === wanted[name], `${name} is ${after[name] ? 'on' : 'off'} after saving it ` +
            `${wanted[name] ? 'on' : 'off'}`);
    }
    checkDependents(after, `settings ${round} reloaded`);
  });
}

// The search page's keys, on a search for two added pages joined by OR: "/" goes to the search
// box, j and k move between the results (typed into the box they are text), Enter opens one.
async function keysOnTheSearchPage(page) {
  const [first, second] = flow.add;
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    const result = el?.closest('div.result');
    return {
      tag: el?.tagName, name: el?.getAttribute('name'), text: el?.textContent,
      outlined: result ? getComputedStyle(result).outlineStyle !== 'none' : false,
    };
  });
  await step('search with OR shows both pages, each with its passage marked', async () => {
    await page.goto(`${base}/?q=${encodeURIComponent(`${first.word} OR ${second.word}`)}`);
    const titles = await page.locator('div.result > a').allInnerTexts();
    check(titles.length === 2 && titles.includes(first.title) && titles.includes(second.title),
          `results ${JSON.stringify(titles)}`);
    const marked = await page.locator('div.snippet mark').allInnerTexts();
    check(marked.map((m) => m.toLowerCase()).sort().join() === [first.word, second.word].sort().join(),
          `marked ${JSON.stringify(marked)}`);
  });
  await step('"/" focuses the search box; j typed there is text', async () => {
    await page.keyboard.press('/');
    let now = await focused();
    check(now.tag === 'INPUT' && now.name === 'q', `focus is on ${JSON.stringify(now)}`);
    await page.keyboard.press('End');
    await page.keyboard.press('j');
    const value = await page.locator('input[name="q"]').inputValue();
    check(value.endsWith('j'), `the box holds "${value}"`);
    now = await focused();
    check(now.tag === 'INPUT', `j moved the focus to ${JSON.stringify(now)}`);
  });
  let href;
  await step('j and k move between the results, visibly', async () => {
    await page.evaluate(() => document.activeElement.blur());
    const titles = await page.locator('div.result > a').allInnerTexts();
    await page.keyboard.press('j');
    let now = await focused();
    check(now.tag === 'A' && now.text === titles[0] && now.outlined, `after j: ${JSON.stringify(now)}`);
    await page.keyboard.press('j');
    now = await focused();
    check(now.text === titles[1] && now.outlined, `after j j: ${JSON.stringify(now)}`);
    await page.keyboard.press('k');
    now = await focused();
    check(now.text === titles[0], `after j j k: ${JSON.stringify(now)}`);
    href = await page.evaluate(() => document.activeElement.href);
  });
  await step('Enter opens the chosen result', async () => {
    await Promise.all([page.waitForEvent('load'), page.keyboard.press('Enter')]);
    check(page.url() === href, `Enter led to ${page.url()}, not ${href}`);
  });
}

async function run(browser) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  // Chromium asks the user before a public site's script may reach this machine's loopback (its
  // local network access prompt); headless, it denies without asking. A user who wants the
  // bookmarklet answers "Allow" for the site, which is what this grant stands for.
  if (flow.bookmark) {
    await context.grantPermissions(['local-network-access'], { origin: new URL(flow.bookmark.url).origin });
  }
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  page.setDefaultNavigationTimeout(STEP_MS);

  await step('open the search page', async () => {
    await page.goto(`${base}/`);
    await page.locator('input[name="q"]').waitFor();
  });

  for (const added of flow.add) {
    await step(`add ${added.url} through the form`, async () => {
      await page.goto(`${base}/`);
      await clickAndLoad(page, page.getByRole('link', { name: '+ add url' }));
      await page.locator('input[name="url"]').fill(added.url);
      await page.locator('input[name="note"]').fill('saved from the browser test');
      await clickAndLoad(page, page.locator('form[action="/add"] button[type="submit"]'));
      const text = await page.locator('body').innerText();
      check(text.includes(`Indexed: ${added.url}`), `no "Indexed" message; the page says: ${text.slice(0, 300)}`);
    });
  }

  for (const added of flow.add) {
    await step(`search for "${added.word}"`, async () => {
      await page.goto(`${base}/`);
      await page.locator('input[name="q"]').fill(added.word);
      await clickAndLoad(page, page.locator('form[action="/"] button[type="submit"]'));
      const titles = await page.locator('div.result > a').allInnerTexts();
      check(titles.includes(added.title), `"${added.title}" not among the results ${JSON.stringify(titles)}`);
    });
  }

  if (flow.add.length >= 2) {
    await keysOnTheSearchPage(page);
  }

  await step('select all on the page list', async () => {
    await page.goto(`${base}/pages`);
    await page.locator('#select-all').check();
    const boxes = await page.locator('input[name="ids"]').evaluateAll((all) => all.map((b) => b.checked));
    check(boxes.length === flow.add.length, `${boxes.length} pages listed, ${flow.add.length} added`);
    check(boxes.every(Boolean), 'select all left a page unselected');
  });

  const n = flow.add.length;
  const plural = n === 1 ? '' : 's';
  await step('bulk delete asks for confirmation', async () => {
    const question = nextDialog(page);
    await page.locator('summary', { hasText: 'bulk actions' }).click();
    await Promise.all([page.waitForEvent('load'), page.locator('#bulk-delete').click()]);
    check((await question) === `Delete ${n} selected page${plural}?`, `the browser asked "${await question}"`);
    const text = await page.locator('body').innerText();
    check(text.includes(`Remove the following ${n} page${plural}?`), 'no confirmation page');
  });

  await step('confirm the bulk delete', async () => {
    await clickAndLoad(page, page.locator('button', { hasText: `yes, delete ${n} page${plural}` }));
    check(new URL(page.url()).pathname === '/pages', `ended on ${page.url()}`);
    check((await page.locator('h1').innerText()) === 'indexed pages (0)', 'pages are left after the delete');
  });

  await flipAndSave(page, 'on');
  await flipAndSave(page, 'back');

  if (flow.bookmark) {
    let bookmarklet;
    await step('take the bookmarklet from the settings page', async () => {
      await page.goto(`${base}/style`);
      bookmarklet = await page.locator('a', { hasText: '+ save to ' }).getAttribute('href');
      check(bookmarklet?.startsWith('javascript:'), `the bookmarklet link is ${bookmarklet}`);
    });
    await step('click the bookmarklet on a page of another site', async () => {
      await page.goto(flow.bookmark.url);
      // A bookmark's javascript: address runs in the page being shown, as a link on it would.
      const answer = nextDialog(page);
      await page.evaluate((href) => {
        const link = document.createElement('a');
        link.href = href;
        link.textContent = 'bookmarklet';
        document.body.append(link);
        link.click();
      }, bookmarklet);
      const text = await answer;
      check(text === `ok: ${flow.bookmark.title}`, `the bookmarklet's alert says "${text}"`);
    });
  }
  await context.close();
}

let browser;
try {
  browser = await chromium.launch({
    executablePath: flow.chromium,
    headless: true,
    timeout: 20000,
    // As root Chromium needs --no-sandbox; the rest keeps it from calling out to services.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
} catch (err) {
  console.log(`browser did not start: ${err.message.split('\n')[0]}`);
  process.exit(2);
}
let status = 0;
try {
  await run(browser);
  console.log('flow passed');
} catch (err) {
  if (!(err instanceof StepTimeout)) console.log(err.stack);
  status = 1;
} finally {
  await browser.close();
}
process.exit(status);
