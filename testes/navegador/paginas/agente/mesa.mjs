// The bench of the agent's end-to-end tests: the real ID server (telvo-id),
// the real relay (telvo-rele, on the build's relay address), the headless
// agent (telvo-agente-teste) and chromium as the technician (tecnico.html).
import { X509Certificate, createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request as pedirHttps } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { FLAGS, esperaMs, parDeChaves, processo, servirPaginas } from '../comum.mjs';

export { esperaMs, parDeChaves, processo };

const aqui = dirname(fileURLToPath(import.meta.url));
export const build = process.env.TELVO_BUILD || join(aqui, '..', '..', '..', '..', 'build');
const bin = {
  id: join(build, 'servidores', 'id', 'telvo-id'),
  rele: join(build, 'servidores', 'rele', 'telvo-rele'),
  agente: join(build, 'programa', 'interno', 'agente', 'telvo-agente-teste'),
  ponte: join(build, 'testes', 'peer', 'telvo_peer_ponte'),
  discador: join(build, 'testes', 'agente', 'telvo_agente_discador'),
  ajudante: join(build, 'ajudante', 'zav-video'),
  gravador: join(build, 'testes', 'telvo_gravador_x'),
};
const ca = join(build, 'ca-dev');
export const RELE = 'wss://127.0.0.1:47443/v1';
export const TOKEN_ADMIN = 'token-de-admin-dos-testes-agente';
export const pronto = () => Object.values(bin).slice(0, 3).every(existsSync) && existsSync('/usr/bin/chromium')
  && existsSync(join(ca, 'servidor.pem'));
export const temDist = () => existsSync(bin.ponte) && existsSync(bin.discador);
export const temMesa = () => !!process.env.DISPLAY && existsSync(bin.ajudante) && existsSync(bin.gravador);

export async function subirRele() {
  const r = processo(bin.rele, ['--ouvir', '127.0.0.1:47443', '--cert', join(ca, 'servidor.pem'),
    '--chave', join(ca, 'servidor.key')]);
  if (!await r.esperar((l) => /^ouvindo em/.test(l.texto || ''), 10000)) throw new Error('telvo-rele não subiu: ' + r.stderr());
  return r;
}

export async function subirID(pasta, extras = {}) {
  const seed = (t) => createHash('sha256').update(t).digest('base64');
  writeFileSync(join(pasta, 'zav.semente'), seed('telvo-dev:edicao-zav'));
  writeFileSync(join(pasta, 'dist.semente'), seed('telvo-dev:edicao-distribuivel'));
  writeFileSync(join(pasta, 'admin.token'), TOKEN_ADMIN);
  const aj = { endereco: '127.0.0.1', porta: 0, certificado: join(ca, 'servidor.pem'),
    chave_tls: join(ca, 'servidor.key'), banco: join(pasta, 'id.sqlite'),
    arquivo_segredos: join(pasta, 'segredos.chave'), arquivo_semente_zav: join(pasta, 'zav.semente'),
    arquivo_semente_distribuivel: join(pasta, 'dist.semente'), arquivo_token_admin: join(pasta, 'admin.token'),
    rele: RELE, ...extras };
  writeFileSync(join(pasta, 'ajustes.json'), JSON.stringify(aj));
  const s = processo(bin.id, [join(pasta, 'ajustes.json')], { cwd: pasta });
  const l = await s.esperar((x) => /^porta \d+/.test(x.texto || ''), 10000);
  if (!l) throw new Error('telvo-id não subiu: ' + s.stderr());
  s.base = 'https://127.0.0.1:' + /^porta (\d+)/.exec(l.texto)[1];
  return s;
}

// The agent without desktop services (no image, input dropped), unless
// `comMesa`.
export function subirAgente(base, args = [], comMesa = false) {
  return processo(bin.agente, ['--base', base, ...(comMesa ? [] : ['--sem-mesa']), ...args]);
}
export const subirDiscador = (args) => processo(bin.discador, args);
// The agent with its desktop services on $DISPLAY and the build's video helper.
export const subirAgenteComMesa = (base, args = []) => subirAgente(base, ['--ajudante', bin.ajudante, ...args], true);
// The recording X client: a painted window over the screen that reports the
// input it gets (see testes/entrada/gravador.cpp).
export const subirGravador = () => processo(bin.gravador, []);
export const subirPonte = (args) => processo(bin.ponte, args);

// POST to the ID server with the development CA.
export function postarID(base, caminho, corpo, cabecalhos = {}) {
  const u = new URL(base + caminho);
  return new Promise((res, rej) => {
    const q = pedirHttps({ host: u.hostname, port: u.port, path: u.pathname, method: 'POST',
      ca: readFileSync(join(ca, 'ca.pem')), servername: 'id.telvo.test',
      headers: { 'content-type': 'application/json', ...cabecalhos } }, (r) => {
      let d = '';
      r.on('data', (c) => { d += c; });
      r.on('end', () => res({ status: r.statusCode, corpo: d ? JSON.parse(d) : null }));
    });
    q.on('error', rej);
    q.end(JSON.stringify(corpo));
  });
}


// The maker's edition: the panel's request through the ID server's session
// route gives the link; its ticket goes to the relay.
export async function pedirSessao(id, base, tec, modo = 'mexer', pode = { entrada: true, area: true }) {
  const r = await postarID(base, '/v1/admin/sessao',
    { maquina: id, modo, quem: 'técnico de teste', tec_disps: [{ chave: tec.spki }], pode },
    { authorization: 'Bearer ' + TOKEN_ADMIN });
  if (r.status !== 200) throw new Error('sessão não pedida: ' + JSON.stringify(r.corpo));
  return { bilhete: r.corpo.link.replace(/^zav:\/\/sessao\//, ''), sessao: r.corpo.sessao };
}


// Chromium trusting only the development server certificate's key.
export async function abrirNavegador() {
  const cert = new X509Certificate(readFileSync(join(ca, 'servidor.pem')));
  const spki = cert.publicKey.export({ type: 'spki', format: 'der' });
  const hash = createHash('sha256').update(spki).digest('base64');
  const dados = mkdtempSync(join(tmpdir(), 'telvo-agente-chromium-'));
  const server = await servirPaginas(aqui);
  const contexto = await chromium.launchPersistentContext(dados, {
    executablePath: '/usr/bin/chromium', headless: true, permissions: ['camera'],
    args: [...FLAGS, '--ignore-certificate-errors-spki-list=' + hash],
  });
  const url = `http://127.0.0.1:${server.address().port}/tecnico.html`;
  return {
    async pagina() {
      const p = await contexto.newPage();
      await p.goto(url);
      return p;
    },
    async fechar() {
      await contexto.close().catch(() => {});
      server.close();
      rmSync(dados, { recursive: true, force: true });
    },
  };
}

// One technician session from the page; resolves at release or failure.
export async function tecnico(pagina, cfg) {
  return pagina.evaluate((c) => window.iniciar(c), { url: RELE, prazoMs: 20000, ...cfg });
}
export const estado = (pagina) => pagina.evaluate(() => window.__r);
export async function esperarPagina(pagina, pred, ms = 10000) {
  const ate = Date.now() + ms;
  for (;;) {
    const r = await estado(pagina);
    if (pred(r)) return r;
    if (Date.now() > ate) return null;
    await esperaMs(100);
  }
}

// The distributable edition. A dialler plays the technician shell at the ID
// server; the same name gives the same key, hence the same dialler ID.
export const sementeDoDiscador = (nome) => createHash('sha256').update('telvo-teste:discador:' + nome).digest('hex');

// The dialler's ID (registers and does not dial).
export async function idDoDiscador(base, semente) {
  const d = processo(bin.discador, ['--base', base, '--semente', semente]);
  const l = await d.esperar((x) => x.evento === 'id' || x.evento === 'erro', 10000);
  await d.parar();
  if (!l || l.evento !== 'id') throw new Error('o discador não registrou: ' + JSON.stringify(l) + d.stderr());
  return l.id;
}

// Dials `alvo` and waits for the session ticket: {quem, bilhete, sessao}.
export async function discar(base, alvo, semente) {
  const d = processo(bin.discador, ['--base', base, '--alvo', alvo, '--semente', semente]);
  const fim = await d.esperar((x) => x.evento === 'bilhete' || x.evento === 'erro', 30000);
  const quem = d.linhas.find((x) => x.evento === 'id');
  await d.parar();
  if (!fim || fim.evento !== 'bilhete') throw new Error('a discagem falhou: ' + JSON.stringify(fim) + d.stderr());
  return { quem: quem.id, bilhete: fim.bilhete, sessao: fim.sessao };
}

// One distributable session from the page, the password exchange running in
// the technician shell's side (telvo_peer_ponte) through window.__cpace.
// `senha` null: no password; the page trusts on the code (see tecnico.js).
export async function tecnicoDist(pagina, { bilhete, sessao, senha = null, prazoMs }) {
  const ponte = senha === null ? null : processo(bin.ponte, ['--senha', senha, '--sessao', sessao]);
  if (ponte) {
    let pedidos = 0;
    await pagina.exposeFunction('__cpace', async (t) => {
      const n = pedidos++;
      ponte.escrever(t);
      const resp = await ponte.esperar(() => true, 5000, n);
      return JSON.stringify(resp || { erro: 'a ponte não respondeu' });
    });
  }
  try {
    return await tecnico(pagina, { bilhete, sessao, edicao: 'distribuivel', semSenha: senha === null,
      ...(prazoMs ? { prazoMs } : {}) });
  } finally {
    if (ponte) { ponte.p.stdin.end(); await ponte.parar(); }
  }
}

// The bench of a test file: before its tests the relay, the ID server (state
// in a fresh folder) and chromium come up; after them they go. The object's
// fields are filled in by then (a test may replace `rele`).
export function montarBancada(prefixo) {
  const b = { pasta: null, rele: null, id: null, nav: null };
  before(async () => {
    b.pasta = mkdtempSync(join(tmpdir(), prefixo));
    b.rele = await subirRele();
    b.id = await subirID(b.pasta);
    b.nav = await abrirNavegador();
  });
  after(async () => {
    if (b.nav) await b.nav.fechar();
    if (b.id) await b.id.parar();
    if (b.rele) await b.rele.parar();
    rmSync(b.pasta, { recursive: true, force: true });
  });
  return b;
}
