// The technician's panel end to end, maker's edition: our relay, ID server
// and panel (telvo-painel) on loopback, an agent with its own per-user
// folder, and telvo2's main window under X, inside a network namespace with
// only loopback. As a technician would: log in from the main window (the
// authenticator code computed here), wait for the approval of this computer,
// see the machine online in "Minhas máquinas", connect; the session window
// opens from the panel's link and the agent sees the session start.
// Screenshots of the main window go to $TELVO_CAPTURAS when set.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace, processo } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as j from './paginas/principal/janela.mjs';

const painelBin = join(m.build, 'servidores', 'painel', 'telvo-painel');
const agenteBin = join(m.build, 'programa', 'interno', 'agente', 'telvo-agente-teste');

// RFC 6238 with SHA-1, 30-second steps, 6 digits; the secret in base32.
function totp(base32, agoraS = Date.now() / 1000) {
  const alfabeto = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of base32) bits += alfabeto.indexOf(c).toString(2).padStart(5, '0');
  const segredo = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const contador = Buffer.alloc(8);
  contador.writeBigUInt64BE(BigInt(Math.floor(agoraS / 30)));
  const h = createHmac('sha1', segredo).update(contador).digest();
  const o = h[h.length - 1] & 0xf;
  return String((h.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, '0');
}

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_PAINEL', {
  nome: 'painel do técnico: login na janela principal, máquina online, conectar (unshare -n)',
  desligar: 'TELVO_PAINEL_PONTA',
  faltando: () => (j.edicaoDoBuild() !== 'zav' ? 'o build é da edição distribuível'
    : !process.env.DISPLAY ? 'sem DISPLAY'
      : !m.pronto() || !j.temJanela() ? 'faltam telvo2/servidores (TELVO_BUILD) ou /usr/bin/chromium' : ''),
  prazoMs: 600000,
})) {
  // The session window (started by the main window, with its environment)
  // makes a WebRTC peer over loopback inside the namespace.
  process.env.QTWEBENGINE_CHROMIUM_FLAGS = '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns';
  // The build's ID server and panel addresses are https://127.0.0.1:47444 and :47445.
  const banca = m.montarBancada('telvo-painel-e2e-', { porta: 47444 });
  const b = { painel: null, aj: '', segredo: '', agente: null, pastaAgente: '', id: '' };
  const cli = (...args) => execFileSync(painelBin, [b.aj, ...args], { encoding: 'utf8' });

  before(async () => {
    // The bench's own hook brings the relay and the ID server up.
    for (let i = 0; !banca.id && i < 300; i++) await m.esperaMs(100);
    if (!banca.id) throw new Error('o servidor do ID não subiu');
    const ca = join(m.build, 'ca-dev');
    b.aj = join(banca.pasta, 'painel.json');
    writeFileSync(b.aj, JSON.stringify({ endereco: '127.0.0.1', porta: 47445, certificado: join(ca, 'servidor.pem'),
      chave_tls: join(ca, 'servidor.key'), banco: join(banca.pasta, 'painel.sqlite'),
      servidor_id: banca.id.base, nome_tls_id: 'id.telvo.test', raizes_id: join(ca, 'ca.pem'),
      arquivo_token_admin_id: join(banca.pasta, 'admin.token'), presenca_cada: 1, custo_senha: 'minimo' }));
    const criado = execFileSync(painelBin, [b.aj, 'usuario', 'novo', 'tecnico', 'Técnica Ana'],
      { input: 'senha-do-teste\n', encoding: 'utf8' });
    b.segredo = /segredo do autenticador: ([A-Z2-7]+)/.exec(criado)[1];
    b.painel = processo(painelBin, [b.aj]);
    if (!await b.painel.esperar((l) => /^porta \d+/.test(l.texto || ''), 10000)) {
      throw new Error('telvo-painel não subiu: ' + b.painel.stderr());
    }
    // The machine: an agent of another user (its own folder), with the
    // desktop services when the video helper was built.
    b.pastaAgente = mkdtempSync(join(tmpdir(), 'telvo-painel-agente-'));
    const mesa = m.temMesa() ? ['--ajudante', join(m.build, 'ajudante', 'zav-video')] : ['--sem-mesa'];
    b.agente = processo(agenteBin, ['--base', banca.id.base, '--aceite', 'aceitar', ...mesa],
      { env: { ...process.env, TELVO_PASTA_BASE: b.pastaAgente } });
    const l = await b.agente.esperar((x) => x.evento === 'id', 15000);
    if (!l) throw new Error('o agente não registrou: ' + b.agente.stderr());
    b.id = l.id;
    cli('maquina', 'nova', b.id, 'Recepção', 'Clínica Boa Vista');
  });
  after(async () => {
    if (b.agente) await b.agente.parar();
    if (b.painel) await b.painel.parar();
    if (b.pastaAgente) rmSync(b.pastaAgente, { recursive: true, force: true });
  });

  test('login com código do autenticador, aprovação, máquina online, conectar abre a sessão', async () => {
    await j.comJanela(async (janela) => {
      await janela.clicar('entrar');
      assert.ok(await j.ate(() => janela.visivel('login')), 'a caixa de login não abriu');
      // A wrong code first: the panel's sentence shows in the box.
      const preencher = (codigo) => janela.avaliar((c) => {
        document.getElementById('login-usuario').value = 'tecnico';
        document.getElementById('login-senha').value = 'senha-do-teste';
        document.getElementById('login-codigo').value = c;
        document.getElementById('login-form').requestSubmit();
      }, codigo);
      const certo = totp(b.segredo);
      await preencher(certo === '000000' ? '000001' : '000000');
      assert.ok(await j.ate(async () => (await janela.texto('login-erro')) === 'Usuário, senha ou código não conferem.'),
        'o erro do login não apareceu');
      await janela.capturar('painel-login-erro');

      await preencher(totp(b.segredo));
      const imp = await j.ate(async () => /^[A-Z2-7]{20}$/.test(await janela.texto('login-imp')) && janela.texto('login-imp'), 15000);
      assert.ok(imp, 'a espera pela aprovação não apareceu: ' + await janela.texto('login-erro'));
      assert.equal(await janela.texto('rodape-tecnico'), 'Aguardando a aprovação deste computador');
      await janela.capturar('painel-aguardando-aprovacao');

      cli('dispositivo', 'aprovar', 'tecnico', imp);
      assert.ok(await j.ate(async () => !(await janela.visivel('login')), 20000), 'a aprovação não fechou a caixa');
      assert.equal(await janela.texto('rodape-tecnico'), 'Técnico: Técnica Ana');

      await janela.avaliar(() => document.querySelector('[data-aba=minhas]').click());
      assert.ok(await j.ate(() => janela.avaliar(() => !!document.querySelector('#lista-maquinas .ponto-online.ligada')), 15000),
        'a máquina não apareceu online');
      assert.match(await janela.avaliar(() => document.querySelector('#lista-maquinas li').textContent), /Recepção/);
      await janela.capturar('painel-minhas-maquinas');

      await janela.avaliar(() => document.querySelector('#lista-maquinas li').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
      assert.ok(await j.ate(async () => /^Sessão de Recepção aberta/.test(await janela.texto('conexao')), 30000),
        'a sessão não abriu: ' + await janela.texto('conexao'));
      // The session window came from the panel's link and reached the agent.
      const sessoes = j.descendentes(janela.p.p.pid).filter((f) => f.nome === 'telvo2');
      assert.ok(sessoes.length, 'nenhuma janela de sessão começou');
      const s = await b.agente.esperar((x) => x.evento === 'sessao', 60000);
      assert.ok(s, 'o agente não viu a sessão: ' + b.agente.stderr().slice(-1500));
      assert.equal(s.quem, 'Técnica Ana');
      assert.equal(s.modo, 'mexer');
      await janela.capturar('painel-sessao-aberta');
      // The session window lives on its own; close it before the main one.
      for (const f of sessoes) process.kill(Number(f.pid));
    });
  });
}
