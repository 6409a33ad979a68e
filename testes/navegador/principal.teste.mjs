// The main window's page in chromium with a stand-in shell (the
// chrome.webview object the program injects): the consent box, the session
// banner and card, chat, notices, the ID field and the settings of both
// editions. Screenshots go to $TELVO_CAPTURAS when set.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { FLAGS, esperaMs, servirPaginas } from './paginas/comum.mjs';

const aqui = dirname(fileURLToPath(import.meta.url));
const paginas = join(aqui, '..', '..', 'programa', 'web', 'paginas');
const falsa = readFileSync(join(aqui, 'paginas', 'principal', 'casca-falsa.js'), 'utf8');
const capturas = process.env.TELVO_CAPTURAS || '';
const temNavegador = existsSync('/usr/bin/chromium');

let navegador = null;
let servidor = null;
before(async () => {
  if (!temNavegador) return;
  servidor = await servirPaginas(paginas);
  navegador = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS });
});
after(async () => {
  if (navegador) await navegador.close();
  if (servidor) servidor.close();
});

// The page of an edition with the stand-in shell; `antes(pagina)` runs
// before the first load (e.g. to install a fake clock).
async function abrir(edicao, { casca = true, antes } = {}) {
  const pagina = await navegador.newPage({ viewport: { width: 1100, height: 760 } });
  await pagina.addInitScript(`window.__zavPrincipal = ${JSON.stringify({ instalado: false, edicao, nao_instalado: false, pasta: '' })};`);
  if (casca) await pagina.addInitScript(falsa);
  if (antes) await antes(pagina);
  await pagina.goto(`http://127.0.0.1:${servidor.address().port}/principal.html`);
  return pagina;
}
const enviados = (p, nome, acao) => p.evaluate(([n, a]) => window.__casca.pedidos(n, a === null ? undefined : a), [nome, acao ?? null]);
const evento = (p, e) => p.evaluate((x) => window.__casca.evento(x), e);
const texto = (p, sel) => p.locator(sel).innerText();
async function capturar(p, nome) {
  if (capturas) await p.screenshot({ path: join(capturas, nome + '.png') });
}
async function ate(f, ms = 3000) {
  const fim = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > fim) return v;
    await esperaMs(50);
  }
}

test('ID, situação e campo do ID remoto; fora do programa a página só avisa', { skip: !temNavegador && 'sem /usr/bin/chromium' }, async () => {
  const p = await abrir('zav');
  assert.equal(await texto(p, '#situacao-texto'), 'Conectando ao servidor…');
  await evento(p, { tipo: 'id', id: '482913675' });
  assert.equal(await texto(p, '#meu-id'), '482 913 675');
  assert.equal(await texto(p, '#situacao-texto'), 'Pronto');
  await p.fill('#alvo', '');
  await p.type('#alvo', '123456789');
  assert.equal(await p.inputValue('#alvo'), '123 456 789');
  // The distributable edition's parts stay hidden in the maker's edition.
  assert.equal(await p.locator('#senha-unica').isVisible(), false);
  await capturar(p, 'principal-zav');
  await evento(p, { tipo: 'fora' });
  assert.equal(await texto(p, '#situacao-texto'), 'Não está pronto. Verifique sua conexão');
  await p.close();

  const fora = await abrir('zav', { casca: false });
  assert.equal(await texto(fora, '#situacao-texto'), 'Esta janela só funciona dentro do programa Telvo.');
  await fora.close();
});

test('pedido de aceite: quem, código, Recusar com foco; Enter e Escape recusam; 45 s recusam sozinhos', { skip: !temNavegador && 'sem /usr/bin/chromium' }, async () => {
  const p = await abrir('zav', { antes: (pg) => pg.clock.install() });
  await evento(p, { tipo: 'pedido', numero: 1, quem: 'Ana <b>Souza</b>', codigo: '048575' });
  assert.ok(await p.locator('#pedido').isVisible());
  assert.equal(await texto(p, '#pedido-texto'), 'Ana <b>Souza</b>, da Zav Sistemas, quer acessar este computador.');
  assert.equal(await texto(p, '#pedido-codigo'), '048 575');
  assert.equal(await p.evaluate(() => document.activeElement.id), 'pedido-recusar');
  await capturar(p, 'principal-pedido');
  // Enter refuses, even with the focus moved to "Aceitar".
  await p.focus('#pedido-aceitar');
  await p.keyboard.press('Enter');
  assert.deepEqual((await enviados(p, 'nahora', 'responder')).map((m) => [m.numero, m.sim]), [[1, false]]);
  assert.equal(await p.locator('#pedido').isVisible(), false);

  await evento(p, { tipo: 'pedido', numero: 2, quem: '', codigo: '123456' });
  assert.equal(await texto(p, '#pedido-texto'), 'Um técnico, da Zav Sistemas, quer acessar este computador.');
  await p.keyboard.press('Escape');
  await evento(p, { tipo: 'pedido', numero: 3, quem: 'Ana', codigo: '123456' });
  await p.click('#pedido-aceitar');
  // The countdown: at 45 s the box closes; the shell's own clock answers
  // "no answer" (its "pedido_fim"), and only without it does the page refuse.
  await evento(p, { tipo: 'pedido', numero: 4, quem: 'Ana', codigo: '123456' });
  await p.clock.runFor(44000);
  assert.equal(await texto(p, '#pedido-contagem'), '1');
  await p.clock.runFor(1500);
  assert.equal(await p.locator('#pedido').isVisible(), false);
  await evento(p, { tipo: 'pedido_fim', numero: 4 });
  await p.clock.runFor(5000);
  assert.equal((await enviados(p, 'nahora', 'responder')).length, 3);
  await evento(p, { tipo: 'pedido', numero: 5, quem: 'Ana', codigo: '123456' });
  await p.clock.runFor(47500);
  assert.deepEqual((await enviados(p, 'nahora', 'responder')).map((m) => [m.numero, m.sim]),
    [[1, false], [2, false], [3, true], [5, false]]);
  // The shell closing the question closes the box (only that question's end).
  await evento(p, { tipo: 'pedido', numero: 6, quem: 'Ana', codigo: '123456' });
  await evento(p, { tipo: 'pedido_fim', numero: 5 });
  assert.ok(await p.locator('#pedido').isVisible());
  await evento(p, { tipo: 'pedido_fim', numero: 6 });
  assert.equal(await p.locator('#pedido').isVisible(), false);
  await p.close();
});

test('sessão: faixa confirmada, cartão, marcas, chat, Encerrar e fim; recarregar restaura', { skip: !temNavegador && 'sem /usr/bin/chromium' }, async () => {
  const p = await abrir('zav');
  await evento(p, { tipo: 'id', id: '482913675' });
  await evento(p, { tipo: 'sessao', quem: 'Ana Souza', codigo: '123456', modo: 'mexer' });
  assert.ok(await ate(async () => (await enviados(p, 'nahora', 'faixa')).length === 1), 'a faixa não foi confirmada');
  assert.ok(await p.locator('#faixa').isVisible());
  assert.equal(await texto(p, '#faixa-quem'), 'Ana Souza');
  assert.equal(await texto(p, '#faixa-codigo'), '123 456');
  assert.equal(await texto(p, '#sessao-pode'), 'ver e controlar');
  await evento(p, { tipo: 'gravando', sim: true });
  await evento(p, { tipo: 'privacidade', sim: true });
  assert.match(await texto(p, '#faixa'), /• GRAVANDO • PRIVACIDADE/);
  assert.match(await texto(p, '#marcas-sessao'), /Esta sessão está sendo gravada/);
  // Chat: an unread count while closed; blank lines ignored; 2,000 characters at most.
  for (let i = 0; i < 11; i++) await evento(p, { tipo: 'chat', texto: 'linha ' + i });
  await evento(p, { tipo: 'chat', texto: '   ' });
  assert.equal(await texto(p, '#chat-novas'), '9+');
  await evento(p, { tipo: 'chat', texto: 'x'.repeat(2500) });
  await p.click('#abrir-chat');
  assert.equal(await p.locator('#chat-lista li').count(), 12);
  assert.equal((await p.locator('#chat-lista li').last().innerText()).length, 2000);
  await p.fill('#chat-texto', '  oi, técnico  ');
  await p.keyboard.press('Enter');
  assert.ok(await ate(async () => (await enviados(p, 'chat')).length === 1));
  assert.equal((await enviados(p, 'chat'))[0].texto, 'oi, técnico');
  await p.evaluate(() => { window.__casca.respostas.chat = { erro: 'a mensagem não foi (sem sessão, ou rápido demais)' }; });
  await p.fill('#chat-texto', 'outra');
  await p.keyboard.press('Enter');
  assert.equal(await ate(() => texto(p, '#chat-erro')), 'A mensagem não foi. Tente de novo.');
  await evento(p, { tipo: 'aviso', texto: 'Sessão sem imagem: teste' });
  await capturar(p, 'principal-sessao');

  // A reload restores banner, card and flags from "estado".
  await p.evaluate(() => {
    window.__casca.estado = { id: '482913675', sessao: { evento: 'nahora', tipo: 'sessao', quem: 'Ana Souza', codigo: '123456', modo: 'ver' }, gravando: true };
    window.__casca.guardar();
  });
  await p.reload();
  assert.ok(await ate(() => p.locator('#faixa').isVisible()));
  assert.equal(await texto(p, '#sessao-pode'), 'só ver a tela');
  assert.match(await texto(p, '#faixa'), /• GRAVANDO/);
  assert.equal(await texto(p, '#meu-id'), '482 913 675');

  await p.click('#cartao-encerrar');
  assert.equal(await texto(p, '#faixa-encerrar'), 'Encerrando…');
  assert.ok(await p.locator('#faixa-encerrar').isDisabled());
  assert.equal((await enviados(p, 'nahora', 'encerrar')).length, 1);
  await evento(p, { tipo: 'fim' });
  assert.equal(await p.locator('#faixa').isVisible(), false);
  assert.equal(await p.locator('#cartao-sessao').isVisible(), false);
  assert.equal(await p.locator('#chat-lista li').count(), 0);
  await p.close();
});

test('edição distribuível: quem disca, senha única e configurações', { skip: !temNavegador && 'sem /usr/bin/chromium' }, async () => {
  const p = await abrir('distribuivel');
  await evento(p, { tipo: 'id', id: '734019228' });
  assert.equal(await texto(p, '#senha-unica'), 'k7mq-4fzt');
  assert.equal(await p.locator('[data-aba=minhas]').isVisible(), false);
  assert.equal(await p.locator('#entrar').isVisible(), false);
  await capturar(p, 'principal-distribuivel');
  await evento(p, { tipo: 'pedido', numero: 1, quem: '512034987', codigo: '123456' });
  assert.equal(await texto(p, '#pedido-texto'), 'O computador 512 034 987 quer acessar este computador.');
  await p.keyboard.press('Escape');

  await p.click('[data-tela=ajustes]');
  await p.selectOption('[data-chave=tema]', 'claro');
  assert.ok(await ate(async () => (await enviados(p, 'config', 'gravar')).length === 1));
  assert.deepEqual((await enviados(p, 'config', 'gravar'))[0].dados, { tema: 'claro' });
  assert.equal(await ate(() => texto(p, '#ajustes-situacao')), 'Salvo.');
  // Permissions are shown positively and stored negatively.
  await p.uncheck('[data-permissao=so_ver]');
  assert.ok(await ate(async () => (await enviados(p, 'config', 'gravar')).length === 2));
  assert.deepEqual((await enviados(p, 'config', 'gravar'))[1].dados, { so_ver: true });
  assert.ok(await ate(() => p.locator('[data-permissao=bloquear_area]').isDisabled()));
  // A refused change redraws the control from the last state.
  await p.evaluate(() => { window.__casca.recusarGravar = 'não consegui gravar'; });
  // A click, not check(): the refusal may redraw the box before check() looks.
  await p.click('[data-permissao=so_ver]');
  assert.equal(await ate(() => texto(p, '#ajustes-situacao').then((t) => t === 'não consegui gravar' && t)), 'não consegui gravar');
  assert.equal(await p.isChecked('[data-permissao=so_ver]'), false);
  await p.evaluate(() => { window.__casca.recusarGravar = ''; });
  // "Só com senha" waits for a permanent password; the form checks both fields.
  assert.ok(await p.locator('[data-chave=aceite] option[value=senha]').isDisabled());
  await p.fill('#senha-1', 'senha boa 1');
  await p.fill('#senha-2', 'senha boa 2');
  await p.click('#form-senha button[type=submit]');
  assert.equal(await texto(p, '#ajustes-situacao'), 'As duas senhas não são iguais.');
  await p.fill('#senha-2', 'senha boa 1');
  await p.click('#form-senha button[type=submit]');
  assert.ok(await ate(async () => !(await p.locator('[data-chave=aceite] option[value=senha]').isDisabled())));
  assert.equal((await enviados(p, 'config', 'senha_permanente'))[0].senha, 'senha boa 1');
  // The ID list.
  await p.check('[data-chave=so_da_lista]');
  assert.ok(await ate(() => p.locator('#lista-ids-vazia').isVisible()), 'a lista vazia não avisou');
  await p.fill('#novo-id', '512034987');
  await p.click('#por-id');
  assert.ok(await ate(async () => (await p.locator('#lista-ids li').count()) === 1));
  await p.fill('#novo-id', '512034987');
  await p.click('#por-id');
  assert.equal(await texto(p, '#ajustes-situacao'), 'Esse ID já está na lista.');
  await p.fill('#novo-id', '012034987');
  await p.click('#por-id');
  assert.equal(await texto(p, '#ajustes-situacao'), 'O ID tem 9 números e não começa com 0.');
  // A damaged settings file is told at the top of the window.
  await p.evaluate(() => { window.__casca.config.aviso_config = 'O arquivo de configurações está danificado.'; window.__casca.guardar(); });
  await p.reload();
  assert.equal(await ate(() => texto(p, '#faixa-config')), 'O arquivo de configurações está danificado.');
  await p.click('[data-tela=ajustes]');
  await capturar(p, 'principal-ajustes');
  await p.close();
});
